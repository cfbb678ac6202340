// Hexadecimal text of file contents: the optional body encoding of the daemon's tar
// archives. Lower-case digits when encoding, either case when decoding.
//
//   int fd = ::open(path, O_RDONLY | O_CLOEXEC);
//   Result<std::string> hex = EncodeFile(fd, 3);   // "616263" for "abc..."
//   Result<std::string> raw = DecodeData("616263"); // "abc"
//
// The functions keep no state and may be called from any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::tar {

// The next `length` bytes of the open file `fd`, read from its current position, as
// hexadecimal text (twice as long). A file that ends before `length` bytes fails with
// "EOF" (nothing left) or "unexpected EOF" (some left); a read fails with its error.
[[nodiscard]] Result<std::string> EncodeFile(int fd, int64_t length);

// The bytes of hexadecimal text: an odd length or a character that is not a hex
// digit fails ("encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'").
[[nodiscard]] Result<std::string> DecodeData(std::string_view hex);

// `data` as lower-case hexadecimal text; for callers that encode a stream in pieces.
std::string EncodeToString(std::string_view data);

}  // namespace orvel::tar
