/*
 * Converts bytes to hexadecimal text and back. EncodeFile collects the requested bytes from a
 * descriptor and passes them to EncodeToString, moving the descriptor's position as it reads.
 * DecodeData maps characters to values through NibbleOf and stops at the first bad one, which
 * InvalidByteText words for the error.
 */
#include "common/tar/encode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text_forms.h"

namespace orvel::tar {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for a non-digit, so callers must test the sign before shifting.
int NibbleOf(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rune form of an offending byte ("U+0067 'g'"); the character itself is shown only
// when it is printable (the byte read as a Latin-1 code point).
std::string InvalidByteText(unsigned char c) {
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  std::string utf8;
  if (c < 0x80) {
    utf8.push_back(static_cast<char>(c));
  } else {
    // Two-byte UTF-8: 0xe9 becomes 0xc3 0xa9.
    utf8.push_back(static_cast<char>(0xc0 | (c >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, utf8);
}

}  // namespace

std::string EncodeToString(std::string_view data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Where char is signed, 0xff would otherwise be negative and index before kDigits.
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> EncodeFile(int fd, int64_t length) {
  // Must precede the cast below, which would turn a negative length into a huge size.
  if (length < 0) return Fail(Errorf("invalid length {}", length));
  std::string raw(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so the loop continues at `got`; a zero length
  // never reads and succeeds even at end of file.
  while (got < raw.size()) {
    ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read: {}", ErrnoText(errno)));
    }
    if (n == 0) return Fail(Error::New(got == 0 ? "EOF" : "unexpected EOF"));
    got += static_cast<std::size_t>(n);
  }
  return EncodeToString(raw);
}

Result<std::string> DecodeData(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  std::size_t i = 0;
  // Stops before an unpaired last character: "616" decodes "61" here and leaves the "6" for the
  // odd-length check.
  for (; i + 1 < hex.size(); i += 2) {
    int hi = NibbleOf(static_cast<unsigned char>(hex[i]));
    if (hi < 0) return Fail(Error::New(InvalidByteText(static_cast<unsigned char>(hex[i]))));
    int lo = NibbleOf(static_cast<unsigned char>(hex[i + 1]));
    if (lo < 0) return Fail(Error::New(InvalidByteText(static_cast<unsigned char>(hex[i + 1]))));
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  if (hex.size() % 2 == 1) {
    // A bad last character is the earlier fault, so it is named before the length.
    unsigned char last = static_cast<unsigned char>(hex.back());
    if (NibbleOf(last) < 0) return Fail(Error::New(InvalidByteText(last)));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace orvel::tar
