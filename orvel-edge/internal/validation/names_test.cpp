/*
 * Runs each name validator over a table of accepted and refused texts, and most of them again over
 * hostile variants of one valid text. A shared helper demands that a refusal carry the rule's own
 * error, in identity and in message. The tables sit on the edges of the patterns: the shortest and
 * longest lengths, the first and last character, and the bytes just outside a class. Unknown
 * identifier kinds and display text have tests of their own, because the first builds its message
 * from the input and the second returns a plain bool.
 */
#include "orvel-edge/internal/validation/names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::edge::validation {
namespace {

using namespace std::string_literals;

struct NameCase {
  std::string text;
  bool ok;
};

// Runs `check` over the table; every refusal must be exactly `err` (same identity,
// same text).
template <class Check>
void ExpectTable(Check check, const Error& err, const std::vector<NameCase>& cases) {
  for (const NameCase& c : cases) {
    // Cut to 80 bytes because some hostile texts are over a megabyte; the size printed before it
    // still tells them apart.
    SCOPED_TRACE(testing::Message() << "text of " << c.text.size() << " bytes: \""
                                    << c.text.substr(0, 80) << "\"");
    Status st = check(c.text);
    // Has to be fatal: the lines below read the error, which exists only if the check really
    // refused.
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(err));
      EXPECT_EQ(st.error().message(), err.message());
    }
  }
}

// Hostile texts that every rule refuses.
std::vector<NameCase> Hostile(const std::string& valid) {
  // `valid` must be a text that the rule accepts, so that the added part is what causes each
  // refusal. The NUL needs the "s" suffix, since a plain literal would end at it and add nothing.
  return {
      {valid + std::string(1 << 20, 'a'), false},  // far too long
      {valid.substr(0, 1) + "\0"s + valid.substr(1), false},
      {valid + "\n", false},  // "$" is the end of the text, not of a line
      {"\n" + valid, false},
      {valid + "\xff", false},
      {valid + "\xc3\xa9", false},  // valid UTF-8, not ASCII
      {valid + "\xc3", false},      // truncated sequence
  };
}

TEST(NamesTest, Messages) {
  // The texts are spelled out here because callers send them on as the answer's message, so a
  // change of wording shows to clients. They are compared as they stand; the lengths that the
  // rules really take are tested below.
  EXPECT_EQ(ErrInvalidName.message(),
            "invalid name: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are allowed, "
            "and length must be between 1 and 32 characters");
  EXPECT_EQ(ErrInvalidFileName.message(),
            "invalid filename: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are "
            "allowed, and length must be between 1 and 255 characters");
  EXPECT_EQ(ErrInvalidFileNameLoose.message(),
            "invalid filename: only a-z, A-Z, 0-9, dot (.), underscore (_), hyphen (-), parentheses "
            "(), and space are allowed, and length must be between 1 and 255 characters");
  EXPECT_EQ(ErrInvalidGenericID.message(),
            "invalid generic ID format: must be alphanumeric and length must be between 1 and 64 "
            "characters");
  EXPECT_EQ(ErrInvalidSlugID.message(),
            "invalid slug ID format: must start with a lowercase letter, followed by lowercase "
            "letters, digits, or hyphens, and length must be between 2 and 64 characters");
  EXPECT_EQ(ErrInvalidProfileName.message(),
            "invalid profile name: must match 'Profile-<digit>' format, e.g., 'Profile-1'");
}

TEST(NamesTest, ValidateName) {
  // The limits are 1 and 32, so 32 letters pass while 33 letters and the empty text fail.
  ExpectTable(ValidateName, ErrInvalidName,
              {
                  {std::string(32, 'a'), true},
                  {"eth0", true},
                  {"LAN_1.2-b", true},
                  {"a", true},
                  {std::string(33, 'a'), false},
                  {"", false},
                  {" ", false},
                  {"a b", false},
                  {"/", false},
                  {"a/b", false},
                  {"a\\b", false},
                  {"a\tb", false},
                  {"é", false},
              });
  ExpectTable(ValidateName, ErrInvalidName, Hostile("eth0"));
}

// A tool would read a leading "-" as one of its options; inside a name it is harmless.
TEST(NamesTest, ValidateArgName) {
  // Differs from ValidateName only in the first character: "-h", "--json" and "-" are valid names
  // there and are refused here, with the same error. The other refusals come from the name rule
  // itself.
  ExpectTable(ValidateArgName, ErrInvalidName,
              {
                  {"LAN1", true},
                  {"Cellular-1", true},
                  {"13", true},
                  {"a-", true},
                  {"-h", false},
                  {"--json", false},
                  {"-", false},
                  {"", false},
                  {"LAN1,LAN2", false},  // would split a "," separated list
                  {std::string(33, 'a'), false},
              });
  ExpectTable(ValidateArgName, ErrInvalidName, Hostile("eth0"));
}

TEST(NamesTest, ValidateFileName) {
  // The pattern takes one character at each end and up to 253 between them: 1 + 253 + 1 = 255
  // passes and 256 fails. The separators "." "_" "-" are tried at both ends, where only letters
  // and digits may stand.
  ExpectTable(ValidateFileName, ErrInvalidFileName,
              {
                  {"ab", true},
                  {"pack.v1.2.tar.gz", true},
                  {"a_b-c", true},
                  {std::string(255, 'a'), true},
                  {std::string(256, 'a'), false},
                  {"a", false},  // first and last character are separate parts
                  {"", false},
                  {".ab", false},
                  {"ab.", false},
                  {"_ab", false},
                  {"ab_", false},
                  {"-ab", false},
                  {"ab-", false},
                  {"a b", false},
                  {"a(1)b", false},
                  {"../ab", false},
              });
  ExpectTable(ValidateFileName, ErrInvalidFileName, Hostile("file.bin"));
}

TEST(NamesTest, ValidateFileNameLoose) {
  // Parentheses and white space widen only the middle part, so "backup (1) final.tar.gz" passes
  // while "backup(1)" fails on its last character.
  ExpectTable(ValidateFileNameLoose, ErrInvalidFileNameLoose,
              {
                  {"backup (1) final.tar.gz", true},
                  {"a\tb", true},  // white space inside is any of " \t\n\r\f"
                  {"a\fb", true},
                  {"a\vb", false},  // vertical tab is not white space here
                  {"ab", true},
                  {std::string(255, 'a'), true},
                  {std::string(256, 'a'), false},
                  {"a", false},
                  {"backup ", false},
                  {"backup(1)", false},
                  {"\tbackup", false},
                  {" backup", false},
                  {"a/b", false},
                  {"a\xa0" "b", false},  // Latin-1 no-break space is not white space
              });
  // The line break rows matter here: "\n" is allowed inside such a name, but these put it first or
  // last, where it must still be refused.
  ExpectTable(ValidateFileNameLoose, ErrInvalidFileNameLoose, Hostile("backup.tar"));
}

TEST(NamesTest, ValidateProfileName) {
  // The number has no upper length and may have leading zeros, so "Profile-007" and "Profile-7"
  // are two different valid names.
  ExpectTable(ValidateProfileName, ErrInvalidProfileName,
              {
                  {"Profile-1", true},
                  {"Profile-007", true},
                  {"Profile-1234567890", true},
                  {"Profile-", false},
                  {"profile-1", false},
                  {"Profile-1a", false},
                  {"Profile-a", false},
                  {" Profile-1", false},
                  {"Profile--1", false},
                  {"Profile-\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE: "\d" is ASCII only
              });
  ExpectTable(ValidateProfileName, ErrInvalidProfileName, Hostile("Profile-1"));
}

TEST(NamesTest, ValidateIDSlug) {
  // Fixes the kind, so that ValidateID fits the one-argument check that ExpectTable calls.
  auto slug = [](std::string_view id) { return ValidateID(id, kIDTypeSlug); };
  // One lower-case letter and then 2 to 64 more characters: "ab" has only one after the first and
  // fails, "abc" is the shortest that passes, and 1 + 64 = 65 is the longest.
  ExpectTable(slug, ErrInvalidSlugID,
              {
                  {"abc", true},
                  {"task-0b7c3e9a-4f1d-4c2e-9a51-3d1f0c6e8b27", true},
                  {"a" + std::string(64, '1'), true},  // 65 characters
                  {"a" + std::string(65, '1'), false},
                  {"ab", false},
                  {"", false},
                  {"1abc", false},
                  {"-abc", false},
                  {"Abc", false},
                  {"task-0B7C3E9A", false},
                  {"ab_c", false},
              });
  ExpectTable(slug, ErrInvalidSlugID, Hostile("key-1"));
}

TEST(NamesTest, ValidateIDGeneric) {
  auto generic = [](std::string_view id) { return ValidateID(id, kIDTypeGeneric); };
  // Letters and digits only, so the hyphen that a slug may hold is refused, while a leading digit
  // or capital is fine.
  ExpectTable(generic, ErrInvalidGenericID,
              {
                  {"1", true},
                  {"me", true},
                  {std::string(64, 'Z'), true},
                  {std::string(65, 'Z'), false},
                  {"", false},
                  {"a-b", false},
                  {"-1", false},
                  {"1.5", false},
              });
  ExpectTable(generic, ErrInvalidGenericID, Hostile("42"));
}

TEST(NamesTest, ValidateIDUnknownKind) {
  // Kinds are compared exactly: another case, a trailing space or an empty kind is unknown. The id
  // "abc" is valid under both known kinds, so the refusal can only come from the kind.
  for (std::string kind : {"uuid"s, ""s, "Slug"s, "slug "s}) {
    Status st = ValidateID("abc", kind);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown ID type: " + kind);
  }
}

TEST(IsDisplayTextTest, RefusesWhatWouldNotShowAsItStands) {
  // `what` names the case in a failure message, since many of the texts hold characters that would
  // not print legibly.
  struct Case {
    std::string text;
    bool ok;
    std::string what;
  } cases[] = {
      {"", true, "empty"},
      {"Operators of line 3 (night shift)", true, "ASCII"},
      {"Bediener f\xc3\xbcr Linie 3 \xe2\x80\x93 Nachtschicht \xe5\xa4\x9c", true, "other scripts"},
      {"two\nlines", false, "LF"},
      {"two\rlines", false, "CR"},
      {"nul\0here"s, false, "NUL"},
      {"esc\x1b[31m", false, "ESC"},
      {"tab\tin", false, "tab"},
      {"del\x7f", false, "DEL"},
      {"c1\xc2\x85", false, "NEL (C1)"},
      {"abc\xe2\x80\xaetxt.exe", false, "U+202E"},
      {"x\xe2\x81\xa6y", false, "U+2066"},
      {"x\xe2\x80\x8fy", false, "U+200F"},
      {"x\xd8\x9cy", false, "U+061C"},
      {"broken\xff", false, "invalid UTF-8"},
      {"\xc0\xaf", false, "overlong"},
  };
  // The accepted rows include two- and three-byte sequences, so a check that refused all non-ASCII
  // text would fail here as well.
  for (const Case& c : cases) EXPECT_EQ(IsDisplayText(c.text), c.ok) << c.what;
}

}  // namespace
}  // namespace orvel::edge::validation
