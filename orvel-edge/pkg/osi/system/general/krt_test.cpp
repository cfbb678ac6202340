// The run of an uploaded program by the general back-end, where the request cannot
// reach: user data of another type, a program swapped for a link after its upload, and
// paths outside the upload directories, which are never removed.
#include "orvel-edge/pkg/osi/system/general/krt.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/edgef/process.h"

namespace orvel::edge::osi::general {
namespace {

using orvel::testutil::ScopedEnv;
using orvel::testutil::ScratchDir;
using orvel::testutil::WriteFile;

int ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class GeneralExecuteTest : public ::testing::Test {
 protected:
  ScratchDir tmp_{"orvel-general"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};  // before the first TempRoot()
  KRTProvider provider_;
};

TEST_F(GeneralExecuteTest, UserDataMustBeAPath) {
  for (const task_manager::UserData& ud : {task_manager::UserData(), task_manager::UserData(42)}) {
    auto out = provider_.Execute(Context(), ud);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "invalid userdata type, expected string");
  }
}

// A link in place of the program lends its target neither execute bits nor a run.
TEST_F(GeneralExecuteTest, LinkInPlaceOfTheProgramIsNeitherChangedNorRun) {
  const std::string target = tmp_ / "system-file";
  WriteFile(target, "#!/bin/sh\ntouch " + tmp_ / "ran" + "\n", 0644);
  auto dir = edgef::MakeWorkDir({"system", "general"}, "general-");
  ASSERT_TRUE(dir);
  const std::string program = *dir + "/run";
  std::filesystem::create_symlink(target, program);

  auto out = provider_.Execute(Context(), program);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "open " + program + ": too many levels of symbolic links");
  EXPECT_EQ(ModeOf(target), 0644);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ran"));
  EXPECT_FALSE(std::filesystem::exists(*dir));  // gone all the same
}

TEST_F(GeneralExecuteTest, OnlyUploadDirectoriesAreRemoved) {
  const std::string elsewhere = tmp_ / "elsewhere";
  WriteFile(elsewhere + "/prog.sh", "#!/bin/sh\necho ran\n", 0644);
  auto out = provider_.Execute(Context(), elsewhere + "/prog.sh");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.log, "ran\n");
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/prog.sh"));

  auto dir = edgef::MakeWorkDir({"system", "general"}, "other-");
  ASSERT_TRUE(dir);
  RemoveUploadDir(*dir);
  RemoveUploadDir(UploadArea());
  RemoveUploadDir("/");
  EXPECT_TRUE(std::filesystem::exists(*dir));
}

}  // namespace
}  // namespace orvel::edge::osi::general
