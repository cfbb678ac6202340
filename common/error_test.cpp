/*
 * Checks that wrapping builds both the text and the cause chain, and that errors match by
 * identity, not by message.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

const Error kKnown = Error::New("no system failback file");

TEST(ErrorTest, IsFindsKnownErrorAnywhereInTheChain) {
  // kKnown goes in twice: first as the attached cause, which Is follows, then as the argument that
  // fills the braces.
  Error inner = Wrap(kKnown, "failed to get failback info: {}", kKnown);
  Error outer = Wrap(inner, "read: {}", inner);
  EXPECT_EQ(outer.message(), "read: failed to get failback info: no system failback file");
  EXPECT_TRUE(outer.Is(kKnown));
  EXPECT_TRUE(outer.Is(inner));
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_EQ(outer.cause()->message(), inner.message());
}

TEST(ErrorTest, SameTextIsNotSameError) {
  Error lookalike = Error::New("no system failback file");
  EXPECT_FALSE(lookalike.Is(kKnown));
  EXPECT_FALSE(Errorf("{}", kKnown).Is(kKnown));  // formatting without wrapping loses identity
  Error copy = kKnown;
  EXPECT_TRUE(copy.Is(kKnown));
}

}  // namespace
}  // namespace orvel
