/*
 * Checks RootPath with the variable unset and set: the trailing slash of "/tmp/r/" must not
 * double, and "relative" must come back unchanged.
 */
#include "common/root.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(RootTest, PrefixesAbsolutePaths) {
  ::unsetenv("ORVEL_ROOT");
  EXPECT_EQ(RootPath("/run/orvel-edge/core.sock"), "/run/orvel-edge/core.sock");
  ::setenv("ORVEL_ROOT", "/tmp/r/", 1);
  EXPECT_EQ(RootPath("/run/orvel-edge/core.sock"), "/tmp/r/run/orvel-edge/core.sock");
  EXPECT_EQ(RootPath("relative"), "relative");
  ::unsetenv("ORVEL_ROOT");
}

}  // namespace
}  // namespace orvel
