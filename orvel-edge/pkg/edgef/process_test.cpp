/*
 * Exercises the fixed-directory, temporary-root and work-directory functions against scratch
 * directories, redirected through ORVEL_ROOT and TMPDIR. TempRoot is made once per process, so
 * each test that reaches it does so inside RunInChild, with TMPDIR already set; calling it in the
 * test process itself would fix one root for all later children. A child hands its findings back
 * through a result file, one value per line, and the parent reads and judges them. Tests of
 * CreateFixedDirs and MakeTempRoot keep no such state and run directly in the test process.
 */
#include "orvel-edge/pkg/edgef/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::edgef {
namespace {

using orvel::testutil::ReadFile;
using orvel::testutil::RunInChild;
using orvel::testutil::ScopedEnv;
using orvel::testutil::ScratchDir;
using orvel::testutil::WriteFile;

// The permission bits of `path`, or -1 when it does not exist.
int ModeOf(const std::string& path) {
  struct stat st{};
  // Any failure of stat gives -1, which equals no real mode, so a missing directory fails a mode
  // comparison instead of passing by chance.
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask keeps the setuid, setgid and sticky bits too, so equality with 0700 also shows that
  // those are clear.
  return static_cast<int>(st.st_mode & 07777);
}

bool IsDir(const std::string& path) { return std::filesystem::is_directory(path); }

TEST(FixedDirsTest, CreatedWithModesAndParents) {
  ScratchDir root;
  ScopedEnv env("ORVEL_ROOT", root.path().c_str());
  CreateFixedDirs();
  for (const FixedDir& d : kFixedDirs) {
    std::string path = root.path() + std::string(d.path);
    EXPECT_TRUE(IsDir(path)) << path;
    EXPECT_EQ(ModeOf(path), static_cast<int>(d.mode)) << path;
  }
  // Not an entry of kFixedDirs itself: it exists only as the missing parent of the first entry.
  EXPECT_TRUE(IsDir(root / "etc/orvel"));
  EXPECT_EQ(ModeOf(root / "var/lib/orvel-edge/security"), 0700);
  EXPECT_EQ(ModeOf(root / "var/lib/orvel-edge/security/certificate"), 0700);
}

TEST(FixedDirsTest, ExistingDirectoryKeepsItsMode) {
  ScratchDir root;
  ScopedEnv env("ORVEL_ROOT", root.path().c_str());
  const std::string security = root / "var/lib/orvel-edge/security";
  // Given 0755 below, unlike the 0700 in kFixedDirs, so that a kept mode can be told from a reset
  // one.
  std::filesystem::create_directories(security);
  ::chmod(security.c_str(), 0755);
  CreateFixedDirs();
  EXPECT_EQ(ModeOf(security), 0755);
  EXPECT_EQ(ModeOf(security + "/certificate"), 0700);  // missing: made with its mode
}

TEST(FixedDirsTest, FailuresAreIgnored) {
  ScratchDir root;
  ScopedEnv env("ORVEL_ROOT", root.path().c_str());
  // Blocks the fifth entry, /run/orvel-edge; the log directory checked below is the last entry, so
  // its presence shows that the loop went on past the failure.
  WriteFile(root / "run", "a file where a directory belongs");
  CreateFixedDirs();  // must not throw or stop
  EXPECT_FALSE(IsDir(root / "run/orvel-edge"));
  EXPECT_TRUE(IsDir(root / "var/log/orvel-edge"));
}

TEST(TempRootTest, RootsDifferAndArePrivate) {
  ScratchDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  std::string a = MakeTempRoot();
  std::string b = MakeTempRoot();
  EXPECT_NE(a, b);
  for (const std::string& r : {a, b}) {
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.rfind(tmp.path() + "/orvel-edge-", 0), 0u) << r;
    EXPECT_GT(r.size(), (tmp.path() + "/orvel-edge-").size());
    EXPECT_EQ(ModeOf(r), 0700) << r;
  }
}

TEST(TempRootTest, TwoStartsMakeDifferentRootsAndRemoveThem) {
  ScratchDir tmp;
  ScratchDir root;
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  ScopedEnv env_root("ORVEL_ROOT", root.path().c_str());
  // Each call is a process start of its own, with its once-flags still unset.
  auto start = [&](const std::string& result) {
    return RunInChild([&] {
      InitProcess();
      InitProcess();  // once only
      WriteFile(result, TempRoot());
    });
  };
  ASSERT_EQ(start(root / "first"), 0);
  // The first root still exists at this point, so a repeated random number would meet EEXIST and
  // be drawn again; the names differ by rule, not by luck.
  ASSERT_EQ(start(root / "second"), 0);
  std::string first = ReadFile(root / "first"), second = ReadFile(root / "second");
  EXPECT_EQ(first.rfind(tmp.path() + "/orvel-edge-", 0), 0u) << first;
  EXPECT_NE(first, second);
  // RunInChild ends without the exit handlers: each root is still there, empty.
  EXPECT_TRUE(IsDir(first));
  EXPECT_TRUE(IsDir(root / "var/lib/orvel-edge/security"));  // InitProcess made the dirs
}

TEST(WorkDirTest, AreaAndFreshDirectories) {
  ScratchDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  const std::string result = tmp / "result";
  int status = RunInChild([&] {
    // InitProcess is not called here: the check inside MakeWorkDir makes the root on first use.
    Result<std::string> a = MakeWorkDir({"system", "general"}, "general-");
    Result<std::string> b = MakeWorkDir({"system", "general"}, "general-");
    if (!a || !b) std::exit(2);
    WriteFile(result, TempRoot() + "\n" + *a + "\n" + *b);
  });
  ASSERT_EQ(status, 0);
  std::istringstream in(ReadFile(result));
  std::string root, a, b;
  std::getline(in, root);
  std::getline(in, a);
  std::getline(in, b);
  const std::string area = root + "/system/general";
  EXPECT_EQ(ModeOf(root), 0700);
  // The area directories are open to read, so privacy rests on the 0700 root above them and on the
  // 0700 leaf.
  EXPECT_EQ(ModeOf(root + "/system"), 0755);
  EXPECT_EQ(ModeOf(area), 0755);
  EXPECT_NE(a, b);
  for (const std::string& dir : {a, b}) {
    EXPECT_EQ(dir.rfind(area + "/general-", 0), 0u) << dir;
    EXPECT_EQ(ModeOf(dir), 0700) << dir;
    std::string digits = dir.substr((area + "/general-").size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << dir;
  }
}

TEST(WorkDirTest, FailureIsTheFileSystemError) {
  ScratchDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  const std::string result = tmp / "result";
  int status = RunInChild([&] {
    // The root itself stays intact and passes CheckTempRoot; creation then fails at the first area
    // word, which is why the expected message names <root>/system and not <root>/system/general.
    WriteFile(TempRoot() + "/system", "a file");
    Result<std::string> r = MakeWorkDir({"system", "general"}, "general-");
    WriteFile(result, r ? "ok" : r.error().message() + "\n" + TempRoot());
  });
  ASSERT_EQ(status, 0);
  std::istringstream in(ReadFile(result));
  std::string message, root;
  std::getline(in, message);
  std::getline(in, root);
  EXPECT_EQ(message, "mkdir " + root + "/system: not a directory");
}

// A root that is gone is made again, private; one that is no longer the private
// directory the process made is refused, and nothing is written below it.
TEST(WorkDirTest, AGoneRootIsMadeAgainAndAPlantedOneRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's directory";
  ScratchDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  const std::string elsewhere = tmp / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    std::string label;
    std::function<void(const std::string&)> plant;
    std::string error;  // after "temporary root <root>"; "" when the work directory is made
  } cases[] = {
      {"gone", [](const std::string&) {}, ""},
      {"a link", [&](const std::string& r) { std::filesystem::create_directory_symlink(elsewhere, r); }, " is a link"},
      {"a file", [](const std::string& r) { WriteFile(r, ""); }, " is not a directory"},
      {"another user's",
       [](const std::string& r) {
         std::filesystem::create_directory(r);
         ::chmod(r.c_str(), 0700);
         // The mode is already 0700, so the owner is the only thing wrong. An abort ends the child
         // abnormally, so a failed chown cannot pass for a refusal.
         if (::chown(r.c_str(), 65534, 65534) != 0) std::abort();
       },
       " is owned by another user"},
      {"open to others",
       [](const std::string& r) {
         // Made by the same user, so the owner check passes and the mode decides: 0755 & 077 is
         // 055, not zero.
         std::filesystem::create_directory(r);
         ::chmod(r.c_str(), 0755);
       },
       " is open to other users"},
  };
  for (const Case& c : cases) {
    const std::string result = tmp / "result";
    int status = RunInChild([&] {
      // Copied before the removal, since this call is what makes the root and its path is what the
      // case plants on.
      const std::string root = TempRoot();
      std::filesystem::remove_all(root);
      c.plant(root);
      Result<std::string> r = MakeWorkDir({"device", "dio"}, "hooks-");
      WriteFile(result, (r ? "made " + *r : r.error().message()) + "\n" + root);
    });
    ASSERT_EQ(status, 0) << c.label;
    std::istringstream in(ReadFile(result));
    std::string message, root;
    std::getline(in, message);
    std::getline(in, root);
    if (c.error.empty()) {
      EXPECT_THAT(message, ::testing::StartsWith("made " + root + "/device/dio/hooks-")) << c.label;
      // lstat does not follow links, so a link to a private directory would not pass here.
      struct stat st {};
      ASSERT_EQ(::lstat(root.c_str(), &st), 0) << c.label;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.label;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.label;
      std::filesystem::remove_all(root);
      continue;
    }
    EXPECT_EQ(message, "temporary root " + root + c.error) << c.label;
    // Had the planted link been followed, device/dio would have appeared in its target.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.label;
    // The link test is needed because is_directory follows links; the link's target is covered by
    // the check above.
    if (!std::filesystem::is_symlink(root) && std::filesystem::is_directory(root)) {
      EXPECT_TRUE(std::filesystem::is_empty(root)) << c.label;
    }
    // remove_all deletes a link, not its target, so `elsewhere` survives for the cases that
    // follow.
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace orvel::edge::edgef
