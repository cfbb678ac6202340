#include "orvel-edge/internal/validation/address.h"

#include <cstddef>
#include <memory>

#include "orvel-edge/internal/validation/pattern.h"

namespace orvel::edge::validation {

namespace {

// Dotted decimal: exactly four parts, each 1 to 3 digits without a leading zero and at
// most 255, written into `out`.
bool ParseIPv4Parts(std::string_view s, uint8_t* out) {
  int part = 0;
  int value = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || i == s.size() - 1) return false;  // empty part
      if (part == 3) return false;                          // a fifth part
      out[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (part != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text: groups of 1 to 4 hex digits separated by ":", at most one "::" standing
// for at least one zero group, and optionally a dotted IPv4 address as the last 32 bits.
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip = {};
  int ellipsis = -1;  // byte position that "::" stands for
  size_t i = 0;       // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;  // "::"
  }
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return false;  // a fifth digit
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) return false;  // a group without digits
    if (off < s.size() && s[off] == '.') {
      // What began as a group is the embedded IPv4 address, which must end the text.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseIPv4Parts(s, &ip[i])) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;  // too short
    const size_t n = 16 - i;
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip[j + n] = ip[j];
    for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

bool IPAddress::IsIPv4() const {
  for (int k = 0; k < 10; ++k) {
    if (bytes[k] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // The first "." or ":" tells the family; a zone suffix is refused either way.
  for (char c : text) {
    if (c == '.') {
      IPAddress a;
      a.bytes[10] = 0xff;
      a.bytes[11] = 0xff;
      if (!ParseIPv4Parts(text, &a.bytes[12])) return std::nullopt;
      return a;
    }
    if (c == ':') {
      if (text.find('%') != std::string_view::npos) return std::nullopt;
      IPAddress a;
      if (!ParseIPv6(text, a.bytes)) return std::nullopt;
      return a;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

bool IsDottedIPv4(std::string_view text) {
  uint8_t parts[4];
  return ParseIPv4Parts(text, parts);
}

bool IsDomain(std::string_view text) {
  static const std::unique_ptr<const RE2> kDomain =
      internal::CompilePattern(R"(^([a-zA-Z0-9-]+\.)+[a-zA-Z]{2,}$)");
  return internal::MatchWhole(*kDomain, text);
}

bool IsIPv4OrEmpty(std::string_view text) {
  if (text.empty()) return true;
  auto ip = ParseIP(text);
  return ip && ip->IsIPv4();
}

bool IsIPv6OrEmpty(std::string_view text) {
  if (text.empty()) return true;
  auto ip = ParseIP(text);
  return ip && !ip->IsIPv4();
}

bool IsIPv4OrDomain(std::string_view text) {
  return text.empty() || IsDomain(text) || IsIPv4OrEmpty(text);
}

bool IsIPv6OrDomain(std::string_view text) {
  return text.empty() || IsDomain(text) || IsIPv6OrEmpty(text);
}

}  // namespace orvel::edge::validation
