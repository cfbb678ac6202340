/*
 * Runs path normalisation and raw query extraction over literal inputs. Accepted URIs must give an
 * exact path, refused ones must fail with ErrUncleanURI, and the last test covers where a query
 * starts and ends.
 */
#include "orvel-edge/pkg/middleware/original_uri.h"

#include <gtest/gtest.h>

namespace orvel::edge::middleware {
namespace {

// In "/api/v1/%2e%2E/v1/users" the escapes decode to "..", which pops the first v1 before the
// second is pushed.
TEST(GateUriTest, NormalisesAsTheFrontEndRoutes) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"/", "/"},
      {"/api/v1/users", "/api/v1/users"},
      {"/api/v1/users/", "/api/v1/users/"},
      {"/api/v1/users?limit=5", "/api/v1/users"},
      {"/api/v1/users?x=%2F#frag", "/api/v1/users"},
      {"//api///v1//users", "/api/v1/users"},
      {"/api/v1/./users/.", "/api/v1/users/"},
      {"/api/v1/x/../users", "/api/v1/users"},
      {"/api/v1/x/..", "/api/v1/"},
      {"/api/..", "/"},
      {"/api/v1/%75%73%65%72%73", "/api/v1/users"},
      {"/api/v1/%2e%2E/v1/users", "/api/v1/users"},
      {"/api/v1/.%2e/v1/users", "/api/v1/users"},
      {"/api/v1/...", "/api/v1/..."},
      {"/api/v1/%25", "/api/v1/%"},
      {"/api/v1/a+b%20c", "/api/v1/a+b c"},
      {"/api/v1/caf%C3%A9", "/api/v1/caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeRequestPath(c.uri);
    ASSERT_TRUE(got) << c.uri;
    EXPECT_EQ(*got, c.want) << c.uri;
  }
}

TEST(GateUriTest, RefusesWhatDoesNotNormaliseCleanly) {
  // In "/api/%2e%2e/.." the escaped dots pop api, so the last ".." has nothing left to pop.
  // "/a\x01" "b" is split because the hex escape would otherwise swallow the b.
  for (const char* uri : {"", "api/v1/users", "*", "http://host/api", "/..", "/../api", "/api/../..", "/api/%2e%2e/..",
                          "/a%2Fb", "/a%2fb", "/a%00b", "/a\x01" "b", "/a\x7f", "/a%3Fb", "/a%23b", "/a#b", "/a%", "/a%4",
                          "/a%4g", "/a%g4"}) {
    auto got = NormalizeRequestPath(uri);
    ASSERT_FALSE(got) << uri << " gave " << got.value_or("");
    EXPECT_TRUE(got.error().Is(ErrUncleanURI));
  }
}

TEST(GateUriTest, RawQuery) {
  EXPECT_EQ(RawQuery("/ws?token=ab&x=1"), "token=ab&x=1");
  EXPECT_EQ(RawQuery("/ws?token=ab#frag"), "token=ab");
  EXPECT_EQ(RawQuery("/ws"), "");
  // The fragment is cut first, so a "?" behind "#" starts no query.
  EXPECT_EQ(RawQuery("/ws#a?token=x"), "");
}

}  // namespace
}  // namespace orvel::edge::middleware
