// Name validators: the few fixed rules with which every REST component checks the
// names, file names, identifiers and profile names that arrive in paths, queries and
// bodies, so that a name is valid or invalid in the same way everywhere and the answer
// carries the same message. A caller turns a refusal into a 400 answer whose message
// is the error's text.
//
//   if (auto st = validation::ValidateName(c.req.Param("name")); !st)
//     throw HttpError(400, 400, st.error().message());
//   if (auto st = validation::ValidateID(task_id, validation::kIDTypeSlug); !st) ...
//
// Each rule is an RE2 pattern matched against the whole text, compiled once on first
// use; the text may hold any bytes (NUL, line breaks, invalid UTF-8), which the
// patterns simply refuse. A refusal is always the same error value (ErrInvalidName,
// ...), so callers may also test it with Is(). Every function is safe from any thread.
#pragma once

#include <string_view>

#include "common/error.h"

namespace orvel::edge::validation {

inline const Error ErrInvalidName = Error::New(
    "invalid name: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are allowed, "
    "and length must be between 1 and 32 characters");
inline const Error ErrInvalidFileName = Error::New(
    "invalid filename: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are "
    "allowed, and length must be between 1 and 255 characters");
inline const Error ErrInvalidFileNameLoose = Error::New(
    "invalid filename: only a-z, A-Z, 0-9, dot (.), underscore (_), hyphen (-), parentheses "
    "(), and space are allowed, and length must be between 1 and 255 characters");
inline const Error ErrInvalidGenericID = Error::New(
    "invalid generic ID format: must be alphanumeric and length must be between 1 and 64 "
    "characters");
inline const Error ErrInvalidSlugID = Error::New(
    "invalid slug ID format: must start with a lowercase letter, followed by lowercase "
    "letters, digits, or hyphens, and length must be between 2 and 64 characters");
inline const Error ErrInvalidProfileName = Error::New(
    "invalid profile name: must match 'Profile-<digit>' format, e.g., 'Profile-1'");

// `IDType`: the kind of identifier that ValidateID checks.
using IDType = std::string_view;
inline constexpr IDType kIDTypeGeneric = "generic";
inline constexpr IDType kIDTypeSlug = "slug";

// The messages state lengths that the patterns do not keep; the patterns decide:
// file names take 2 to 255 characters, slugs 3 to 65.

// 1 to 32 of a-z, A-Z, 0-9, ".", "_", "-". A valid name may be "." or "..": never use
// one alone as a path component.
[[nodiscard]] Status ValidateName(std::string_view name);
// Letters and digits at both ends, ".", "_", "-" also inside.
[[nodiscard]] Status ValidateFileName(std::string_view name);
// As ValidateFileName, with "(", ")" and white space allowed inside.
[[nodiscard]] Status ValidateFileNameLoose(std::string_view name);
// A name that the daemon hands a tool as one argument of its command line (an
// interface, a configuration, a profile, a peripheral item): a valid name that does not
// begin with "-", which the tool would read as an option ("-h" would print its help and
// succeed). Refused with ErrInvalidName.
[[nodiscard]] Status ValidateArgName(std::string_view name);
// "Profile-" followed by one or more digits.
[[nodiscard]] Status ValidateProfileName(std::string_view name);
// A text shown to people as it stands (a role's description): well-formed UTF-8 with no
// control character (C0, DEL, C1: line breaks, NUL, escape sequences) and none of the
// marks that change the order in which text is shown (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069), so that it can neither forge lines of a log or a
// listing nor show other than it holds.
bool IsDisplayText(std::string_view text);
// By kind: "generic" (1 to 64 letters and digits) or "slug" (a lower-case letter and
// 2 to 64 lower-case letters, digits or hyphens); any other kind gives
// "unknown ID type: <kind>".
[[nodiscard]] Status ValidateID(std::string_view id, IDType kind);

}  // namespace orvel::edge::validation
