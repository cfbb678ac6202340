/*
 * Exercises the file helpers against a real file system, with each test working in the scratch
 * directory of its fixture. Unqualified ReadFile and WriteFile are the test library's helpers,
 * which set up and inspect files independently, while file::ReadFile is the function under test.
 * Failure cases compare whole error messages, so the wording, the named step and the path are part
 * of what is checked.
 */
#include "orvel-edge/internal/file/file.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::file {
namespace {

namespace fs = std::filesystem;

using orvel::testutil::ReadFile;
using orvel::testutil::WriteFile;

class FileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // Must stay declared before dir_, whose initialiser reads its path; members are initialised in
  // declaration order.
  orvel::testutil::ScratchDir scratch_{"file_test"};
  std::string dir_ = scratch_.path();
};

TEST_F(FileTest, ReadFileAndWriteFileAtomic) {
  ::umask(022);
  WriteFile(P("conf"), "old", 0644);
  ASSERT_TRUE(WriteFileAtomic(P("conf"), "new content", 0600));
  EXPECT_EQ(ReadFile(P("conf")), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(P("conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = file::ReadFile(P("conf"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "new content");
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  EXPECT_EQ(file::ReadFile(P("missing")).error().message(), "open " + P("missing") + ": no such file or directory");
  // Opening a directory read-only succeeds, so the failure appears at the read step and the
  // message starts with "read" rather than "open".
  EXPECT_EQ(file::ReadFile(dir_).error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(FileTest, CopyFileCopiesContentAndMode) {
  std::mt19937 gen(7);
  // Larger than the copy buffer and not a multiple of it: four full 64 KiB chunks, then 44 KiB and
  // 3 bytes. A copy that lost a chunk or mishandled the short tail would differ.
  std::string big(300 * 1024 + 3, '\0');
  for (char& c : big) c = static_cast<char>(gen());
  // The mode includes the set-user-ID bit, so the comparison under 07777 below also proves that
  // the special bits survive the copy.
  WriteFile(P("src"), big, 04751);
  WriteFile(P("dst"), std::string(400 * 1024, 'o'), 0600);  // longer: truncated

  Status s = CopyFile(P("src"), P("dst"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ReadFile(P("dst")), big);
  struct stat st {};
  ASSERT_EQ(::stat(P("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
}

TEST_F(FileTest, CopyFileFailures) {
  WriteFile(P("src"), "keep me");
  fs::create_symlink(P("src"), P("alias"));
  struct Case {
    std::string src, dst, want;
  } cases[] = {
      {P("missing"), P("dst"), "open " + P("missing") + ": no such file or directory"},
      {P("src"), P("nodir/dst"), "open " + P("nodir/dst") + ": no such file or directory"},
      {P("src"), P("src"), P("src") + " and " + P("src") + " are the same file"},
      {P("src"), P("alias"), P("src") + " and " + P("alias") + " are the same file"},
  };
  // The two same-file cases name the source directly and through a symbolic link; the second is
  // caught because stat follows the link to the same device and inode.
  for (const Case& c : cases) {
    Status s = CopyFile(c.src, c.dst);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Had the destination been truncated before the same-file check, the source would be empty here.
  EXPECT_EQ(ReadFile(P("src")), "keep me");
}

TEST_F(FileTest, CopyDirFileCreatesTheDirectory) {
  WriteFile(P("src"), "x", 0640);
  Status s = CopyDirFile(P("src"), P("a/b/c/dst"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ReadFile(P("a/b/c/dst")), "x");
  struct stat st {};
  ASSERT_EQ(::stat(P("a/b").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back.
  // With a umask of 027 the expected mode is 0755 & ~027 = 0750.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  WriteFile(P("file"), "");
  s = CopyDirFile(P("src"), P("file/dst"));  // the "directory" is a file
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + P("file/dst") + ": not a directory");
}

TEST_F(FileTest, FileExists) {
  WriteFile(P("f"), "");
  fs::create_directories(P("d"));
  fs::create_symlink(P("f"), P("to-file"));
  fs::create_symlink(P("d"), P("to-dir"));
  // The link itself exists but its target does not; stat follows it and fails, so the expected
  // answer is false.
  fs::create_symlink(P("none"), P("dangling"));
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {P("f"), true},        {P("to-file"), true},   {P("d"), false},
      {P("to-dir"), false},  {P("dangling"), false}, {P("none"), false},
      {P("f/under-a-file"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.path), c.want) << c.path;
}

TEST_F(FileTest, GetAvailableSpace) {
  Result<uint64_t> got = GetAvailableSpace(dir_);
  ASSERT_TRUE(got) << got.error().message();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  uint64_t want = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  EXPECT_GT(*got, 0u);
  // Other processes write to the same file system meanwhile.
  EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(want), 256.0 * 1024 * 1024);

  got = GetAvailableSpace(P("missing"));
  ASSERT_FALSE(got);
  // The space query reports the bare errno text, without the step and path that the other helpers
  // add.
  EXPECT_EQ(got.error().message(), "no such file or directory");
}

TEST_F(FileTest, WriteFileAtomicReplacesWithExactModeAndLeavesNoTemporary) {
  WriteFile(P("settings.json"), "old, and longer than the new content", 0644);
  // This mask would cut a requested 0640 down to 0600 if the mode were applied only at creation,
  // so the exact 0640 below shows that the umask plays no part.
  const mode_t old_mask = ::umask(077);
  Status s = WriteFileAtomic(P("settings.json"), "new", 0640);
  ::umask(old_mask);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ReadFile(P("settings.json")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(P("settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_TRUE(WriteFileAtomic(P("fresh"), "", 0600));
  EXPECT_EQ(ReadFile(P("fresh")), "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "settings.json"}));
}

TEST_F(FileTest, WriteFileAtomicFailuresNameTheTarget) {
  Status s = WriteFileAtomic(P("missing/x.json"), "{}", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + P("missing/x.json") + ": no such file or directory");

  fs::create_directory(P("dir"));
  // A file can't be renamed over a directory, so this fails at the last step, after the new
  // content was prepared. The message must name the target, and the count below shows that only
  // the directory remains.
  s = WriteFileAtomic(P("dir"), "{}", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "rename " + P("dir") + ": is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace orvel::edge::file
