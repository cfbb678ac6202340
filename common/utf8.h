// UTF-8 checks: well-formed sequences only (no overlong forms, no surrogates, nothing
// past U+10FFFF), and the repair that turns each byte that starts no such sequence into
// U+FFFD. Pure functions, safe from any thread.
//
//   if (!IsValidUtf8(body)) return Fail(Error::New("response contains invalid UTF-8 encoding"));
//   std::string text = ToValidUtf8(raw);   // "a\xff" -> "a\uFFFD"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// The length (1 to 4) of the well-formed sequence at the start of `s`; 0 when none
// starts there or `s` is empty.
std::size_t Utf8SequenceLength(std::string_view s);

// The code point of the sequence at the start of `s`; U+FFFD when no well-formed one
// starts there (and for an empty `s`).
char32_t Utf8FirstRune(std::string_view s);

// The length of the longest prefix of `s` of at most `max` bytes that does not end
// inside a character: a character that the limit would cut is left out whole.
std::size_t Utf8PrefixLength(std::string_view s, std::size_t max);

// Whether all of `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace orvel
