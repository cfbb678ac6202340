/*
 * Validation, repair and decoding all rest on Utf8SequenceLength, which alone decides what is
 * well-formed. The validator and the repair loop take the sequences it measures off the front
 * until nothing is left. Utf8PrefixLength works apart from it, looking only at bit patterns near
 * the cut, so its result can still hold malformed bytes.
 */
#include "common/utf8.h"

namespace orvel {

std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // C0 and C1 could only start overlong forms, so they fall to the final branch, as do stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of s[1] and beyond, which a cut-short sequence does not have.
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

char32_t Utf8FirstRune(std::string_view s) {
  const std::size_t n = Utf8SequenceLength(s);
  if (n == 0) return 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 1) return b0;
  char32_t r = b0 & (0x7F >> n);  // the lead byte's payload: 5, 4 or 3 bits
  // For E2 82 AC, r goes 0x2, 0x82, 0x20AC.
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return r;
}

std::size_t Utf8PrefixLength(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // s[end] is the first byte left out; a continuation byte there means the cut splits a character.
  std::size_t end = max;
  // A character has at most three continuation bytes after its lead byte.
  while (end > 0 && max - end < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping one byte, not the presumed length, keeps a valid character that follows a bad
      // lead byte.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace orvel
