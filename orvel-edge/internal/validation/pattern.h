// Compiling this package's fixed patterns. Internal to the package.
//
// Every pattern here is pure ASCII, so the text is read as Latin-1: each byte is one
// character, and a byte outside the ASCII classes (invalid UTF-8 included) matches
// nothing, exactly as a UTF-8 reading would refuse it, without depending on how the
// engine treats broken sequences. Compiled RE2 objects are immutable and may be matched
// from any thread at once.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

namespace orvel::edge::validation::internal {

// A compiled pattern; a pattern that fails to compile is a programming error and
// aborts at first use instead of silently refusing every input.
std::unique_ptr<const RE2> CompilePattern(std::string_view pattern);

// The whole text matches (the patterns carry their own "^" and "$" as well).
inline bool MatchWhole(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace orvel::edge::validation::internal
