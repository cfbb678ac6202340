/*
 * Feeds small configuration files to the libpwquality reader and checks the values it returns and
 * the start of its error messages.
 */
#include "orvel-edge/pkg/pwpolicy/pwquality/pwquality.h"

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::pwpolicy::pwquality {
namespace {

TEST(PwQuality, ReadsTheSevenSettings) {
  testutil::ScratchDir dir("pwquality_test");
  testutil::WriteFile(dir / "pwquality.conf",
                      "# comment\nminlen = 12\ndcredit = -2\nucredit = 1\nocredit=-1\nminclass = 3\ndictcheck = 0\n");
  auto s = ReadSettings(dir / "pwquality.conf");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->minlen, 12);
  EXPECT_EQ(s->dcredit, -2);
  EXPECT_EQ(s->ucredit, 1);
  EXPECT_EQ(s->ocredit, -1);
  EXPECT_EQ(s->minclass, 3);
  EXPECT_EQ(s->dictcheck, 0);
  // A key the file leaves out keeps the library's default.
  testutil::WriteFile(dir / "empty.conf", "");
  // An empty file yields the library's defaults, so lcredit, absent from the first file, is
  // compared with those rather than with a fixed number that another library build could change.
  auto defaults = ReadSettings(dir / "empty.conf");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(s->lcredit, defaults->lcredit);
}

TEST(PwQuality, LibraryFailures) {
  testutil::ScratchDir dir("pwquality_test");
  auto missing = ReadSettings(dir / "missing.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to read pwquality config: ", 0), 0u) << missing.error().message();
  // The message must be longer than the prefix: the library's own reason has to follow it.
  EXPECT_GT(missing.error().message().size(), std::string("failed to read pwquality config: ").size());

  // A file that exists but holds a word where a number belongs fails under the same prefix as a
  // missing one.
  testutil::WriteFile(dir / "bad.conf", "minlen = many\n");
  auto bad = ReadSettings(dir / "bad.conf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to read pwquality config: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace orvel::edge::pwpolicy::pwquality
