/*
 * Runs the atomic file writers and MkdirAll on a real file system, in a scratch directory per test
 * or per case. The checks look at what is left on disk: content, permission bits, whether a link
 * is still a link, and how many entries the directory holds, which is how a leftover temporary
 * file would show. Since modes depend on the process umask, tests of masked modes pin it with a
 * scoped guard, after their fixtures are made.
 */
#include "common/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// Uses lstat, so a link left at `path` would report its own mode and not its target's. The 07777
// mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask(2) returns the mask it replaces, so one call both sets and saves. The mask belongs to
  // the whole process, so without the restore it would leak into later tests.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomicTest, ModeRules) {
  struct Case {
    const char* name;
    ModeRule rule;
    mode_t mode;
    mode_t umask;
    std::optional<mode_t> existing;  // the mode of the file replaced, if any
    mode_t want;
  };
  // For example, 0666 under umask 022 gives 0644 although the old file had 0600, while an exact
  // 0640 under 077 must not shrink to 0600.
  const Case cases[] = {
      {"exact past the umask", ModeRule::kExact, 0640, 077, std::nullopt, 0640},
      {"exact over a looser file", ModeRule::kExact, 0600, 022, 0666, 0600},
      {"masked new file", ModeRule::kMasked, 0700, 027, std::nullopt, 0700 & ~027},
      {"masked over another mode", ModeRule::kMasked, 0666, 022, 0600, 0644},
      {"kept from the old file", ModeRule::kKeepExisting, 0700, 022, 0640, 0640},
      {"kept, but new", ModeRule::kKeepExisting, 0700, 077, std::nullopt, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScratchDir dir;
    const std::string path = dir.path() + "/state.yaml";
    if (c.existing) {
      // Longer than "new", so writing over the old file without truncating it would leave a
      // visible tail.
      WriteFile(path, "an older and longer content");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    // Set only after the old file exists, and undone at the end of the iteration, before the next
    // case builds its own.
    ScopedUmask mask(c.umask);
    Status st = WriteFileAtomic(path, "new", c.mode, c.rule);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), c.want);
    // Nothing beside it: the temporary file became the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(WriteFileAtomicTest, ReplacesALinkRatherThanWritingThroughIt) {
  testutil::ScratchDir dir;
  const std::string victim = dir.path() + "/victim";
  const std::string path = dir.path() + "/key.pem";
  WriteFile(victim, "untouched");
  fs::create_symlink(victim, path);
  ASSERT_TRUE(WriteFileAtomic(path, "secret", 0600, ModeRule::kMasked));
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(path), "secret");
}

TEST(WriteFilesAtomicTest, AllOrNothingWhileWritingThenRenamedInOrder) {
  testutil::ScratchDir dir;
  const std::string key = dir.path() + "/enroll.key";
  const std::string crt = dir.path() + "/enroll.crt";
  WriteFile(key, "old key");
  WriteFile(crt, "old crt");

  // The second file cannot be written: the first is not replaced either, and no
  // temporary file is left.
  Status st = WriteFilesAtomic({{.path = key, .data = "new key", .mode = 0600},
                                {.path = dir.path() + "/missing/enroll.crt", .data = "new crt", .mode = 0644}});
  ASSERT_FALSE(st);
  // The message names the path asked for, not the temporary file whose creation failed.
  EXPECT_EQ(st.error().message(), "open " + dir.path() + "/missing/enroll.crt: no such file or directory");
  EXPECT_EQ(ReadFile(key), "old key");
  // The two entries are the old key and the old certificate.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  ASSERT_TRUE(WriteFilesAtomic(
      {{.path = key, .data = "new key", .mode = 0600}, {.path = crt, .data = "new crt", .mode = 0644}}));
  EXPECT_EQ(ReadFile(key), "new key");
  EXPECT_EQ(ReadFile(crt), "new crt");
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(crt), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(MkdirAllTest, MakesWhatIsMissingAndNamesTheElementThatFails) {
  testutil::ScratchDir dir;
  const std::string base = dir.path();
  WriteFile(base + "/file", "x");
  fs::create_directory(base + "/kept");
  // 0711 equals neither 0755 nor its masked form 0700, so a change to the existing directory could
  // not go unnoticed.
  ASSERT_EQ(::chmod((base + "/kept").c_str(), 0711), 0);
  struct Case {
    std::string path;
    ModeRule rule;
    std::string error;  // empty: succeeds
  };
  // The first path has a doubled and a trailing slash; the last must blame "/file", the element in
  // the way, not the full path.
  const Case cases[] = {
      {base + "/a/b//c/", ModeRule::kMasked, ""},
      {base + "/kept/d", ModeRule::kExact, ""},
      {base + "/kept", ModeRule::kMasked, ""},
      {base + "/file", ModeRule::kMasked, "mkdir " + base + "/file: not a directory"},
      {base + "/file/x/y", ModeRule::kMasked, "mkdir " + base + "/file: not a directory"},
  };
  ScopedUmask mask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = MkdirAll(c.path, 0755, c.rule);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(fs::is_directory(c.path));
  }
  // "b" is only a parent of the requested "c", yet it gets the masked mode too: 0755 & ~077 =
  // 0700.
  EXPECT_EQ(ModeOf(base + "/a/b"), 0700u);       // masked
  EXPECT_EQ(ModeOf(base + "/kept/d"), 0755u);    // exact
  EXPECT_EQ(ModeOf(base + "/kept"), 0711u);      // an existing directory stays as it is
}

}  // namespace
}  // namespace orvel
