/*
 * Runs KRTProvider on a settings file in a scratch directory that ORVEL_ROOT points to, so the
 * machine's own setting is never used. Tests write the file directly to check reading, and read it
 * back with its permissions to check writing.
 */
#include "orvel-edge/pkg/osi/security/general/krt.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::osi::security::general {
namespace {

class SecuritySettingTest : public ::testing::Test {
 protected:
  // A failed read is reported here and gives no mode, so the caller's comparison fails as well
  // instead of ending in an exception.
  std::optional<std::string> Mode() {
    auto s = provider_.GetSecuritySetting();
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->fileVerificationMode : std::nullopt;
  }
  std::string Error() {
    auto s = provider_.GetSecuritySetting();
    return s ? "no error" : s.error().message();
  }

  // The order of these members matters: the variable and the file's path are both made from root_,
  // which must exist first.
  testutil::ScratchDir root_;
  testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  std::string file_ = root_ / "var/lib/orvel-edge/security/settings.json";
  KRTProvider provider_;
};

// Each way of having no mode ends in "signature": no file, an empty one, an empty object, a null
// member and a bare null.
TEST_F(SecuritySettingTest, ReadsStoredModeAndSignatureWhenThereIsNone) {
  EXPECT_EQ(Mode(), "signature");  // no file
  struct Case {
    std::string content;
    std::string mode;
  } cases[] = {
      {"", "signature"},
      {"{}", "signature"},
      {R"({"fileVerificationMode": null})", "signature"},
      {"null", "signature"},
      {R"({"fileVerificationMode": "none"})", "none"},
      {R"({"FileVerificationMode": "checksum", "other": 1})", "checksum"},
      // Kept as stored: the upload check refuses a mode it does not know.
      {R"({"fileVerificationMode": "md5"})", "md5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testutil::WriteFile(file_, c.content, 0600);
    EXPECT_EQ(Mode(), c.mode);
  }
}

TEST_F(SecuritySettingTest, UnreadableFilesAreErrors) {
  testutil::WriteFile(file_, "{", 0600);
  EXPECT_EQ(Error(), "unexpected end of JSON input");
  testutil::WriteFile(file_, R"({"fileVerificationMode": 1})", 0600);
  EXPECT_EQ(Error(), "json: cannot read a number into field SecuritySetting.fileVerificationMode (a text)");
  testutil::WriteFile(file_, "[]", 0600);
  EXPECT_EQ(Error(), "json: cannot read an array into an object");
  // The file has to go first, since a directory cannot be made in its place.
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_);
  EXPECT_EQ(Error(), "read " + file_ + ": is a directory");
  // Nothing is written over a setting that cannot be read.
  EXPECT_FALSE(provider_.SetSecuritySetting({.fileVerificationMode = "none"}));
  EXPECT_TRUE(std::filesystem::is_directory(file_));
}

TEST_F(SecuritySettingTest, WritesTheModeOrKeepsTheCurrentOne) {
  std::filesystem::remove_all(root_ / "var");
  // The first write makes the directory and the file.
  ASSERT_TRUE(provider_.SetSecuritySetting({}));
  // An empty setting with no file stores the default that the read supplied.
  EXPECT_EQ(testutil::ReadFile(file_), "{\n  \"fileVerificationMode\": \"signature\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the bits for the file's type and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "var/lib/orvel-edge/security").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(provider_.SetSecuritySetting({.fileVerificationMode = "none"}));
  EXPECT_EQ(testutil::ReadFile(file_), "{\n  \"fileVerificationMode\": \"none\"\n}");
  ASSERT_TRUE(provider_.SetSecuritySetting({}));
  // Still "none": an empty setting keeps the stored mode and does not return to "signature".
  EXPECT_EQ(Mode(), "none");
  ASSERT_TRUE(provider_.SetSecuritySetting({.fileVerificationMode = "checksum"}));
  EXPECT_EQ(Mode(), "checksum");
}

}  // namespace
}  // namespace orvel::edge::osi::security::general
