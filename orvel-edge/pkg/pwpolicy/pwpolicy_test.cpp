/*
 * Exercises the password policies through their factories and public calls. Rules, refused
 * passwords and the reminder are checked on policies built in memory, the reminder with a fixed
 * clock. The file cases write their input into a scratch directory, build the policy, then look at
 * its answers and at what it left on disk. Input must be in place before the policy is built,
 * since files are read once.
 */
#include "orvel-edge/pkg/pwpolicy/pwpolicy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::pwpolicy {
namespace {

using namespace std::chrono_literals;

// The environment is set before "self" is chosen, because making that policy reads its files and
// may write a default one. Names match exactly: "OS" gives the accepting policy, "os" the
// libpwquality one.
TEST(PasswordPolicy, TheProfileChoosesThePolicy) {
  testutil::ScratchDir dir("pwpolicy_test");
  testutil::ScopedEnv root("ORVEL_ROOT", dir.path().c_str());
  edgef::Profile p;
  EXPECT_NE(dynamic_cast<PwPolicyMockMgr*>(NewPwPolicyMgr(p).get()), nullptr);
  p.authentication.passwordPolicy = "OS";
  EXPECT_NE(dynamic_cast<PwPolicyMockMgr*>(NewPwPolicyMgr(p).get()), nullptr);
  p.authentication.passwordPolicy = "os";
  EXPECT_NE(dynamic_cast<PwPolicyPamMgr*>(NewPwPolicyMgr(p).get()), nullptr);
  p.authentication.passwordPolicy = "self";
  EXPECT_NE(dynamic_cast<PwPolicySelfMgr*>(NewPwPolicyMgr(p).get()), nullptr);
}

// The 1000-byte password shows that the 256-byte limit of the daemon's own rules does not apply
// here.
TEST(PasswordPolicy, WithoutAChoiceEverythingPasses) {
  auto policy = NewPwPolicyMgr(edgef::Profile{});
  EXPECT_TRUE(policy->Check(""));
  EXPECT_TRUE(policy->Check(std::string(1000, 'a')));
  EXPECT_FALSE(policy->InBlacklist("password"));
  EXPECT_FALSE(policy->Remind(std::chrono::system_clock::time_point{}));
  EXPECT_EQ(*policy->GetPolicy(), Configuration{});
}

// Bytes decide the length, decoded characters the class counts. "éabcdef1" has 9 bytes but 8
// characters, 7 lower-case letters and a digit, so it passes a length of 9 with 7 letters and
// fails when 8 letters or 10 bytes are wanted.
TEST(PasswordPolicy, SelfRules) {
  struct Case {
    Configuration conf;
    std::string password;
    bool want;
  } cases[] = {
      // Length in bytes, between the minimum and 256.
      {{.MinLength = 10, .MinDigit = 1}, "abcdefgh1", false},
      {{.MinLength = 10, .MinDigit = 1}, "abcdefghij", false},
      {{.MinLength = 10, .MinDigit = 1}, "abcdefghi1", true},
      {{}, std::string(256, 'a'), true},
      {{}, std::string(257, 'a'), false},
      {{}, "", true},
      // "é" is one lower-case letter of two bytes.
      {{.MinLength = 9, .MinLowerCase = 7}, "éabcdef1", true},
      {{.MinLength = 9, .MinLowerCase = 8}, "éabcdef1", false},
      {{.MinLength = 10}, "éabcdef1", false},
      {{.MinUpperCase = 2}, "ÄÖ", true},
      {{.MinUpperCase = 2}, "Äö", false},
      {{.MinDigit = 2}, "\u0663\u0664", true},    // Arabic-Indic digits
      {{.MinDigit = 1}, "\u2167", false},         // a Roman numeral is no decimal digit
      {{.MinSpecialChar = 4}, "ǅ中 !", true},     // title case, no case, blank, punctuation
      {{.MinLowerCase = 1, .MinSpecialChar = 1}, "ǅ", false},
      // Broken UTF-8: each stray byte is one other character.
      {{.MinLowerCase = 1, .MinSpecialChar = 2}, "a\xff\xc3", true},
      {{.MinSpecialChar = 3}, "\xed\xa0\x80", true},  // a surrogate's encoding: three bytes, three others
      {{.MinLowerCase = 1, .MinSpecialChar = 1}, "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    PwPolicySelfMgr policy(c.conf, {});
    EXPECT_EQ(policy.Check(c.password), c.want) << c.password;
  }
}

TEST(PasswordPolicy, SelfBlacklistAndReminder) {
  PwPolicySelfMgr policy({}, {"Password1", "admin123"});
  EXPECT_TRUE(policy.InBlacklist("Password1"));
  EXPECT_FALSE(policy.InBlacklist("password1"));
  EXPECT_FALSE(policy.InBlacklist("Password1 "));
  // The default configuration has the reminder off, so even a change at the epoch reminds nobody.
  EXPECT_FALSE(policy.Remind(std::chrono::system_clock::time_point{}));

  // One captured instant is both the clock and the base of the change times, so the boundary is
  // exact: 10 days are 240 hours, which is not yet more than the limit; one second further is.
  const auto now = std::chrono::system_clock::now();
  PwPolicySelfMgr reminding({.EnableReminder = true, .ReminderFrequencyDay = 10}, {}, [now] { return now; });
  EXPECT_FALSE(reminding.Remind(now - 240h));
  EXPECT_TRUE(reminding.Remind(now - 240h - 1s));
}

class SelfFilesTest : public ::testing::Test {
 protected:
  SelfFiles Files(std::vector<std::string> profile_list = {"fromProfile"}) const {
    return {dir_ / "pwPolicy.json", dir_ / "pwBlacklist.json", std::move(profile_list)};
  }
  testutil::ScratchDir dir_{"pwpolicy_test"};
};

TEST_F(SelfFilesTest, AValidPolicyFileIsUsedAsItIs) {
  const std::string text = R"({"minLength":10,"minDigit":1,"minUpperCase":0,"minLowerCase":0,)"
                           R"("minSpecialChar":0,"enableDictionaryCheck":true})";
  testutil::WriteFile(dir_ / "pwPolicy.json", text);
  auto policy = NewPwPolicySelf(Files());
  EXPECT_EQ(*policy->GetPolicy(), (Configuration{.MinLength = 10, .MinDigit = 1, .EnableDictionaryCheck = true}));
  EXPECT_FALSE(policy->Check("abcdefghij"));
  EXPECT_TRUE(policy->Check("abcdefghi1"));
  // The compact text differs from the indented form a write-back produces, so equality proves that
  // a valid file is left alone.
  EXPECT_EQ(testutil::ReadFile(dir_ / "pwPolicy.json"), text);
  EXPECT_TRUE(policy->InBlacklist("fromProfile"));
}

TEST_F(SelfFilesTest, AnyFaultyPolicyFileGivesTheZeroDefaultWrittenBack) {
  const std::string zero =
      "{\n  \"minLength\": 0,\n  \"minDigit\": 0,\n  \"minUpperCase\": 0,\n  \"minLowerCase\": 0,\n"
      "  \"minSpecialChar\": 0,\n  \"enableDictionaryCheck\": false\n}\n";
  // In turn: no file, broken JSON, a text for a number, a length below 8, a digit count above 256,
  // and the written-back default itself, whose length of 0 is also below 8. Reading that default
  // again must give the same rules and the same bytes.
  for (std::optional<std::string> file :
       {std::optional<std::string>(), std::optional<std::string>("{"), std::optional<std::string>(R"({"minLength":"10"})"),
        std::optional<std::string>(R"({"minLength":7,"minDigit":1})"),
        std::optional<std::string>(R"({"minLength":10,"minDigit":257})"), std::optional<std::string>(zero)}) {
    SCOPED_TRACE(file.value_or("no file"));
    std::filesystem::remove(dir_ / "pwPolicy.json");
    if (file) testutil::WriteFile(dir_ / "pwPolicy.json", *file);
    auto policy = NewPwPolicySelf(Files());
    EXPECT_EQ(*policy->GetPolicy(), Configuration{});
    EXPECT_TRUE(policy->Check("x"));
    EXPECT_FALSE(policy->Check(std::string(257, 'x')));
    EXPECT_EQ(testutil::ReadFile(dir_ / "pwPolicy.json"), zero);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "pwPolicy.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// An empty array and null both count as a valid, empty list and so drop the profile's entries. An
// array with a number in it, an object or broken JSON is invalid and leaves the profile's list in
// use.
TEST_F(SelfFilesTest, TheBlacklistFileReplacesTheProfilesList) {
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> in, out;
  } cases[] = {
      {std::nullopt, {"fromProfile"}, {"fromFile"}},
      {R"(["fromFile","Secret1"])", {"fromFile", "Secret1"}, {"fromProfile", "secret1"}},
      {"[]", {}, {"fromProfile"}},
      {"null", {}, {"fromProfile"}},
      {"[1]", {"fromProfile"}, {}},
      {R"({"a":"b"})", {"fromProfile"}, {}},
      {"not json", {"fromProfile"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    std::filesystem::remove(dir_ / "pwBlacklist.json");
    if (c.file) testutil::WriteFile(dir_ / "pwBlacklist.json", *c.file);
    auto policy = NewPwPolicySelf(Files());
    for (const auto& p : c.in) EXPECT_TRUE(policy->InBlacklist(p)) << p;
    for (const auto& p : c.out) EXPECT_FALSE(policy->InBlacklist(p)) << p;
  }
}

// Negative credits become minimum counts: dcredit -2 gives MinDigit 2 and lcredit -1 gives
// MinLowerCase 1, while the positive ucredit 1 demands nothing and gives 0.
TEST(PasswordPolicy, OsSettingsThroughLibpwquality) {
  testutil::ScratchDir dir("pwpolicy_test");
  testutil::WriteFile(dir / "pwquality.conf", "minlen = 12\ndcredit = -2\nucredit = 1\nlcredit = -1\ndictcheck = 1\n");
  auto conf = PwPolicyPamMgr(dir / "pwquality.conf").GetPolicy();
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(*conf, (Configuration{.MinLength = 12, .MinDigit = 2, .MinUpperCase = 0, .MinLowerCase = 1,
                                  .EnableDictionaryCheck = true}));

  PwPolicyPamMgr broken(dir / "missing.conf");
  auto err = broken.GetPolicy();
  ASSERT_FALSE(err);
  // rfind from position 0 can match at the start only, so this checks the two nested prefixes and
  // leaves the library's own wording open.
  EXPECT_EQ(err.error().message().rfind("failed to get pwquality config: failed to read pwquality config: ", 0), 0u)
      << err.error().message();
  // Only GetPolicy fails: this policy never refuses a password itself.
  EXPECT_TRUE(broken.Check(""));
  EXPECT_FALSE(broken.InBlacklist("password"));
}

}  // namespace
}  // namespace orvel::edge::pwpolicy
