#include "orvel-edge/internal/permtree/permtree.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvel::edge::permtree {
namespace {

using Perms = std::vector<std::string>;

TEST(PermissionTreeTest, SplitPath) {
  EXPECT_EQ(SplitPath("/api/v1/users/"), (std::vector<std::string_view>{"api", "v1", "users"}));
  EXPECT_EQ(SplitPath("api/v1/users"), (std::vector<std::string_view>{"api", "v1", "users"}));
  EXPECT_EQ(SplitPath("//api/v1//users"), (std::vector<std::string_view>{"api", "v1", "", "users"}));
  EXPECT_EQ(SplitPath("/"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitPath(""), (std::vector<std::string_view>{""}));
}

TEST(PermissionTreeTest, DecidesByTheDeepestNodeWithRules) {
  Tree t;
  t.AddPermissioRule("/api/v1/users", "ACCOUNT_R", "ro");
  t.AddPermissioRule("/api/v1/system", "P", "rw");
  t.AddPermissioRule("/api/v1/system/tasks", "P", "ro");
  t.AddPermissioRule("/api/v1/open", "*", "rw");
  t.AddPermissioRule("/", "ROOT", "ro");
  t.AddPermissioRule("/api/v1/device", "D", "rw");
  t.AddPermissioRule("/api/v1/device/locked", "D", "bogus");
  t.AddPermissioRule("/api/v1/:id", "PARAM", "rw");

  struct Case {
    std::string method, uri;
    Perms perms;
    bool want;
  } cases[] = {
      // Same node, however the path is written around it.
      {"GET", "/api/v1/users/", {"ACCOUNT_R"}, true},
      {"GET", "api/v1/users", {"ACCOUNT_R"}, true},
      {"GET", "/api/v1/users?limit=5#top", {"ACCOUNT_R"}, true},
      {"GET", "//api/v1/users", {"ACCOUNT_R"}, true},
      {"GET", "/api/v1/users#frag/../x", {"ACCOUNT_R"}, true},
      // An empty segment leads elsewhere (here: nowhere, so v1 has no rules).
      {"GET", "/api/v1//users", {"ACCOUNT_R"}, false},
      // Read-only refuses writes; methods in any case; outside the table: refused.
      {"POST", "/api/v1/users", {"ACCOUNT_R"}, false},
      {"get", "/api/v1/users", {"ACCOUNT_R"}, true},
      {"HEAD", "/api/v1/users/7", {"ACCOUNT_R"}, true},
      {"OPTIONS", "/api/v1/users", {"ACCOUNT_R"}, false},
      {"TRACE", "/api/v1/open", {"X"}, false},
      {"", "/api/v1/open", {"X"}, false},
      // A deeper node overrides its ancestors, even granting less.
      {"PATCH", "/api/v1/system/general", {"P"}, true},
      {"PATCH", "/api/v1/system/tasks/7", {"P"}, false},
      {"GET", "/api/v1/system/tasks/7", {"P"}, true},
      {"DELETE", "/api/v1/system/tasks/7/terminate", {"P"}, false},
      {"POST", "/api/v1/system/backups/x/y", {"P"}, true},
      // "*" matches any id held, but not an empty list.
      {"DELETE", "/api/v1/open/x", {"ANY"}, true},
      {"GET", "/api/v1/open", {}, false},
      {"GET", "/api/v1/users", {}, false},
      // The rule for "/" decides only for "/" itself.
      {"GET", "/", {"ROOT"}, true},
      {"GET", "/?x=1", {"ROOT"}, true},
      {"GET", "/api", {"ROOT"}, false},
      // An invalid mode grants nothing and still overrides the ancestor.
      {"GET", "/api/v1/device/locked", {"D"}, false},
      {"GET", "/api/v1/device/other", {"D"}, true},
      // Case-sensitive segments; unknown first segment; literal ":id".
      {"GET", "/API/v1/users", {"ACCOUNT_R"}, false},
      {"GET", "/nothing/here", {"ACCOUNT_R", "P", "D"}, false},
      {"GET", "/api/v1/42", {"PARAM"}, false},
      {"GET", "/api/v1/:id", {"PARAM"}, true},
      // The id must match exactly.
      {"GET", "/api/v1/users", {"ACCOUNT_RW", "account_r"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.CheckPermissionUrl(c.method, c.uri, c.perms), c.want) << c.method << " " << c.uri;
  }
}

TEST(PermissionTreeTest, FirstGrantingRuleOfTheNodeWins) {
  Tree t;
  t.AddPermissioRule("/a", "X", "ro");
  t.AddPermissioRule("/a", "X", "rw");  // duplicates stay
  t.AddPermissioRule("/a", "Y", "");
  EXPECT_TRUE(t.CheckPermissionUrl("PUT", "/a", {"Y", "X"}));
  EXPECT_FALSE(t.CheckPermissionUrl("PUT", "/a", {"Y"}));
}

TEST(PermissionTreeTest, InstanceIsOneTreeForAllThreads) {
  Tree* seen[8] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &Instance(); });
  for (auto& th : threads) th.join();
  for (Tree* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace orvel::edge::permtree
