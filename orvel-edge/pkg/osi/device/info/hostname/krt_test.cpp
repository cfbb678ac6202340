// The host name back-end: the /etc/hosts rewrite, the name rule, the request record, and
// the steps against the stand-ins of the simulated device.
#include "orvel-edge/pkg/osi/device/info/hostname/krt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::hostname {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(HostnameTest, RewritesTheLoopbackLinesOfHosts) {
  struct Case {
    std::string before, after;
  } cases[] = {
      // Tabs: the two lines are replaced whole, one blank each; the rest stays.
      {"127.0.0.1\tlocalhost\n127.0.1.1\told\n::1\tlocalhost ip6-localhost ip6-loopback\nff02::1\tip6-allnodes\n",
       "127.0.0.1\tlocalhost\n127.0.1.1 new\n::1 new\nff02::1\tip6-allnodes\n"},
      // Leading blanks; only the first line of each kind.
      {"  127.0.1.1 old\n127.0.1.1 second\n \t::1 a\n::1 b", "127.0.1.1 new\n127.0.1.1 second\n::1 new\n::1 b"},
      // "127.0.1.10" maps another host: it stays, and the line is appended.
      {"127.0.1.10 other\n::1 x", "127.0.1.10 other\n::1 new\n127.0.1.1 new"},
      // No such lines, a final line feed: an empty line, then both, no final line feed.
      {"127.0.0.1 localhost\n", "127.0.0.1 localhost\n\n127.0.1.1 new\n::1 new"},
      {"", "\n127.0.1.1 new\n::1 new"},
      // Comments and look-alikes are not the lines.
      {"#127.0.1.1 old\n::10 x\n::1", "#127.0.1.1 old\n::10 x\n::1 new\n127.0.1.1 new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RewriteHosts(c.before, "new"), c.after) << c.before;
  }
}

TEST(HostnameTest, NamesFollowRfc1123) {
  const std::string max(64, 'a');  // one label of 64
  const std::string label63 = std::string(63, 'b');
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"edge-01.plant", true}, {"a", true},      {"0device", true}, {"A-B.c-D.9", true}, {label63, true},
      {max, false},            {"-a", false},    {"a-", false},     {"a..b", false},     {".a", false},
      {"a.", false},           {"a.-b", false},  {"a-.b", false},   {"x\ny", false},     {"x y", false},
      {"a_b", false},          {"", false},      {label63 + ".c", false},  // 65 characters
  };
  // 64 characters in all pass when no label exceeds 63.
  EXPECT_TRUE(IsValidHostname(std::string(31, 'a') + "." + std::string(32, 'b')));
  EXPECT_FALSE(IsValidHostname(std::string(32, 'a') + "." + std::string(32, 'b')));  // 65
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidHostname(c.name), c.valid) << c.name;
  }
}

TEST(HostnameTest, RequestRecord) {
  struct Case {
    std::string json, name;
    std::optional<bool> autoSync;
    std::string error;
  } cases[] = {
      {R"({"name":"a","autoSync":false})", "a", false, ""},
      {R"({"NAME":"b","autosync":true})", "b", true, ""},
      {R"({"autoSync":null})", "", std::nullopt, ""},
      {"null", "", std::nullopt, ""},
      {R"({"name":7})", "", std::nullopt, "json: cannot read a number into field Info.name (a text)"},
      {R"({"autoSync":"yes"})", "", std::nullopt,
       "json: cannot read a text into field Info.autoSync (a true/false value)"},
      {R"(["a"])", "", std::nullopt, "json: cannot read an array into an object"},
  };
  for (const Case& c : cases) {
    auto info = Info::FromJson(nlohmann::json::parse(c.json));
    if (!c.error.empty()) {
      ASSERT_FALSE(info) << c.json;
      EXPECT_EQ(info.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(info) << c.json << ": " << info.error().message();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->autoSync, c.autoSync);
  }
  const Info absent{.name = "n", .autoSync = std::nullopt};
  EXPECT_EQ(absent.ToJson().dump(), R"({"name":"n","autoSync":null})");
}

TEST(HostnameTest, ReadsTheKernelsNameAndTheUnitsState) {
  SimDevice dev;
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto info = KRT3Provider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ToJson().dump(), nlohmann::ordered_json({{"name", name}, {"autoSync", true}}).dump());

  // "enabled" anywhere in the answer; a failing query is "not enabled". (Each state is
  // set behind the provider's back: the one it read a moment ago is forgotten first.)
  dev.SetFault("systemctl", "is-enabled", {.status = 1, .output = "Failed to get unit file state\n"});
  cmdutils::ForgetSharedRuns();
  info = KRT3Provider().GetInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->autoSync, false);
  dev.SetFault("systemctl", "is-enabled", {.status = 0, .output = "enabled-runtime\n"});
  cmdutils::ForgetSharedRuns();
  EXPECT_EQ(KRT3Provider().GetInfo()->autoSync, true);
}

TEST(HostnameTest, FailedStepsLeaveTheRestUndone) {
  SimDevice dev;
  const std::string hosts = "127.0.0.1 localhost\n127.0.1.1 old\n";
  dev.WriteFile("/etc/hosts", hosts);
  // hostnamectl fails: /etc/hosts stays.
  dev.SetFault("hostnamectl", "set-hostname", {.status = 1, .output = "Could not set hostname: Access denied\n"});
  Status st = KRT3Provider().SetInfo({.name = "new", .autoSync = std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set hostname: exit status 1, log: Could not set hostname: Access denied\n");
  EXPECT_EQ(dev.ReadFile("/etc/hosts"), hosts);
  EXPECT_THAT(dev.Calls(), ElementsAre("hostnamectl set-hostname -- new"));

  // Switching off fails: no name is set.
  dev.SetFault("systemctl", "disable", {.status = 1, .output = "no bus\n"});
  st = KRT3Provider().SetInfo({.name = "new2", .autoSync = false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to disable auto sync: exit status 1, log: no bus\n");
  EXPECT_THAT(dev.Calls(), ElementsAre("hostnamectl set-hostname -- new", "systemctl is-active orvel-hostname.service",
                                       "systemctl stop orvel-hostname.service",
                                       "systemctl disable orvel-hostname.service"));

  // A marker that cannot be removed ends the switch before systemctl runs.
  std::filesystem::create_directories(dev.Path(std::string(kMarkerPath) + "/x"));
  st = KRT3Provider().SetInfo({.name = "", .autoSync = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + dev.Path(kMarkerPath) + ": directory not empty");
  EXPECT_EQ(dev.Calls().size(), 4u);
}

TEST(HostnameTest, NamingRewritesHostsKeepingItsMode) {
  SimDevice dev;
  // hostnamectl succeeds without renaming this machine.
  dev.SetFault("hostnamectl", "set-hostname", {.output = ""});
  struct Case {
    std::optional<mode_t> mode;  // nullopt: /etc/hosts missing
    std::string error;
  } cases[] = {{0640, ""}, {0644, ""}, {std::nullopt, "failed to read /etc/hosts: open "}};
  for (const Case& c : cases) {
    std::filesystem::remove(dev.Path("/etc/hosts"));
    if (c.mode) {
      dev.WriteFile("/etc/hosts", "127.0.1.1 old\n");
      ASSERT_EQ(::chmod(dev.Path("/etc/hosts").c_str(), *c.mode), 0);
    }
    Status st = KRT3Provider().SetInfo({.name = "edge-01", .autoSync = std::nullopt});
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      EXPECT_FALSE(std::filesystem::exists(dev.Path("/etc/hosts")));
      // The kernel's name and the hosts lines change together: the old name is set back.
      char machine[256] = {};
      ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
      EXPECT_EQ(dev.Calls().back(), "hostnamectl set-hostname -- " + std::string(machine));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(dev.ReadFile("/etc/hosts"), "127.0.1.1 edge-01\n\n::1 edge-01");
    struct stat s {};
    ASSERT_EQ(::stat(dev.Path("/etc/hosts").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, *c.mode);
  }
}

}  // namespace
}  // namespace orvel::edge::osi::hostname
