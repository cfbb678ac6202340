/*
 * Checks names, file names and identifiers against RE2 patterns, each stored beside the error that
 * its refusal returns. The validators fetch one shared rule set, built at the first call, and let
 * the matching entry decide. Display text has no pattern: it is decoded and checked one code point
 * at a time.
 */
#include "orvel-edge/internal/validation/names.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/utf8.h"
#include "orvel-edge/internal/validation/pattern.h"

namespace orvel::edge::validation {

namespace internal {

std::unique_ptr<const RE2> CompilePattern(std::string_view pattern) {
  RE2::Options options;
  // Latin-1 makes each byte one character, so malformed UTF-8 is matched like other bytes and the
  // length limits count bytes.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // The patterns are constants in the code, so a failure here is a programming error and ends the
  // process at the pattern's first use.
  if (!re->ok()) {
    std::fprintf(stderr, "validation: pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace internal

namespace {

// `patternResult`: a rule's pattern and the error it gives on a refusal.
struct PatternResult {
  std::unique_ptr<const RE2> Pattern;
  Error Err;

  Status Check(std::string_view text) const {
    if (internal::MatchWhole(*Pattern, text)) return {};
    return Fail(Err);
  }
};

struct Rules {
  PatternResult name{internal::CompilePattern(R"(^[a-zA-Z0-9_.-]{1,32}$)"), ErrInvalidName};
  PatternResult file_name{internal::CompilePattern(R"(^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,253}[a-zA-Z0-9]$)"),
                          ErrInvalidFileName};
  // The "-" stands last in the class, so it is a literal and not a range. "\s" takes tabs and line
  // breaks as well as the space.
  PatternResult file_name_loose{
      internal::CompilePattern(R"(^[a-zA-Z0-9][a-zA-Z0-9_.()\s-]{0,253}[a-zA-Z0-9]$)"),
      ErrInvalidFileNameLoose};
  PatternResult profile_name{internal::CompilePattern(R"(^Profile-\d+$)"), ErrInvalidProfileName};
  // The `IDType` kinds.
  PatternResult generic_id{internal::CompilePattern(R"(^[a-zA-Z0-9]{1,64}$)"), ErrInvalidGenericID};
  PatternResult slug_id{internal::CompilePattern(R"(^[a-z][a-z0-9-]{2,64}$)"), ErrInvalidSlugID};
};

// Built once (thread-safe static initialisation), read-only afterwards.
const Rules& TheRules() {
  static const Rules rules;
  return rules;
}

}  // namespace

Status ValidateName(std::string_view name) { return TheRules().name.Check(name); }

Status ValidateArgName(std::string_view name) {
  // The name pattern accepts "-" in any position, so the first character needs its own test.
  if (name.starts_with('-')) return Fail(ErrInvalidName);
  return ValidateName(name);
}

Status ValidateFileName(std::string_view name) { return TheRules().file_name.Check(name); }

Status ValidateFileNameLoose(std::string_view name) {
  return TheRules().file_name_loose.Check(name);
}

Status ValidateProfileName(std::string_view name) { return TheRules().profile_name.Check(name); }

Status ValidateID(std::string_view id, IDType kind) {
  const Rules& rules = TheRules();
  if (kind == kIDTypeGeneric) return rules.generic_id.Check(id);
  if (kind == kIDTypeSlug) return rules.slug_id.Check(id);
  return Fail(Errorf("unknown ID type: {}", kind));
}

bool IsDisplayText(std::string_view text) {
  while (!text.empty()) {
    const size_t n = Utf8SequenceLength(text);
    if (n == 0) return false;
    const char32_t c = Utf8FirstRune(text);
    // Tested on the decoded value, not on bytes: C2 85 decodes to U+0085 and is refused, while a
    // continuation byte such as the 9C in a longer sequence is fine.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
      return false;
    }
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace orvel::edge::validation
