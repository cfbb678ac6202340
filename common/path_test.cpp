/*
 * Checks CleanPath against a table of empty, rooted and relative paths, including dot-dot with
 * nothing left to remove.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(CleanPathTest, ShortestLexicalEquivalent) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"a/b/../c", "a/c"},  {"../x", "../x"},   {"a/../../x", "../x"}, {"/../x", "/x"},
      {"//a//b/", "/a/b"}, {"./a/./b/.", "a/b"}, {"a/..", "."},      {"..foo/x", "..foo/x"}, {"/", "/"},
      {"/api/v1/../v1//tasks/", "/api/v1/tasks"}, {"/..", "/"}, {"a/b/../../..", ".."},
  };
  // The input is printed on a mismatch to identify the row.
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvel
