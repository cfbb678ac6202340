// The online upgrade back-end against the simulated device's package tools
// (platform/apt): command lines from the call log, what their output becomes, and the
// failure texts.
#include "orvel-edge/pkg/osi/system/upgrade/online/krt.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/root.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/krt_cmd.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::online {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Googletest builds a new fixture for each test, so every test starts with its own simulated
// device and a fault or file left by one cannot reach the next. Tests put files and faults on
// dev_, call provider_, then look at its result and at the logged command lines.
class OnlineUpgradeProviderTest : public ::testing::Test {
 protected:
  // Both sides are made canonical so that links are followed to the real target before comparing.
  // A failed ASSERT here keeps the test body from running, so no upgrade command is started with a
  // tool that is not the simulator's.
  void SetUp() override {
    // Never the machine's own package tools.
    for (const char* tool : SimDevice::kPackageTools) {
      const std::string path = RootPath(std::string("/usr/bin/") + tool);
      ASSERT_EQ(std::filesystem::canonical(path),
                std::filesystem::canonical(SimDevice::PlatformBin() + "/lib/apt-tools"))
          << path;
    }
  }
  // The calls so far, the log started afresh.
  std::vector<std::string> Calls() const {
    // The log is read before it is removed. Each call therefore returns only the commands issued
    // since the previous one, and a test can check its steps separately.
    auto calls = dev_.Calls();
    std::filesystem::remove(dev_.Path("/platform/calls.log"));
    return calls;
  }
  // Gives the path as the device sees it. WriteFile takes it as it is, but std::filesystem calls
  // need it passed through dev_.Path first. Inside the fixture this name hides the list type
  // Sources of the namespace.
  std::string Sources(const std::string& name) const { return std::string(kSourcesDir) + "/" + name; }

  // Declared before provider_, so the device is built first and destroyed last.
  SimDevice dev_;
  KRTProvider provider_;
};

// Covers the path from the dpkg-query call to the parsed list, then its failure. The log is
// compared as raw text because the format argument itself contains a newline: of the two at the
// end, the first belongs to the argument.
TEST_F(OnlineUpgradeProviderTest, InstalledPackages) {
  auto packages = provider_.GetPackages();
  ASSERT_TRUE(packages) << packages.error().message();
  std::vector<std::string> names;
  for (const Package& p : *packages) names.push_back(p.name);
  // "oldtool" left its configuration files only.
  EXPECT_THAT(names, ElementsAre("base-files", "bash", "curl", "libcurl4", "openssl"));
  // Index 1 is bash because the result is sorted by name, after base-files.
  EXPECT_EQ((*packages)[1].ToJson().dump(),
            R"({"name":"bash","version":"5.2.15-2+b2","architecture":"arm64","size":{"value":7248,"unit":"KB"},)"
            R"("description":"GNU Bourne Again SHell"})");
  // The format is one argument: the fields with TABs and a final newline.
  EXPECT_EQ(dev_.ReadFile("/platform/calls.log"),
            "dpkg-query -Wf ${Package}\t${Version}\t${Architecture}\t${db:Status-Status}\t${Installed-Size}\t"
            "${binary:Summary}\n\n");

  // The error text carries both the exit status and the tool's output, whose final newline is
  // kept.
  dev_.SetFault("dpkg-query", "all", {.status = 2, .output = "dpkg-query: error: parsing file\n"});
  EXPECT_EQ(provider_.GetPackages().error().message(),
            "failed to get packages: exit status 2, log: dpkg-query: error: parsing file\n");
}

// The upgradable list itself has neither sizes nor descriptions, so the values expected here can
// only come from the look-up that follows for each package.
TEST_F(OnlineUpgradeProviderTest, UpgradablePackagesWithSizesAndDescriptions) {
  auto packages = provider_.GetUpgradePackages();
  ASSERT_TRUE(packages) << packages.error().message();
  EXPECT_EQ(
      ListJson(*packages).dump(),
      R"([{"name":"curl","version":"7.88.1-10+deb12u5","architecture":"arm64","size":{"value":504,"unit":"KB"},)"
      R"("description":"command line tool for transferring data with URL syntax","newVersion":"7.88.1-10+deb12u8"},)"
      R"({"name":"libcurl4","version":"7.88.1-10+deb12u5","architecture":"arm64",)"
      R"("size":{"value":1008,"unit":"KB"},)"
      R"j("description":"easy-to-use client-side URL transfer library (OpenSSL flavour)",)j"
      R"("newVersion":"7.88.1-10+deb12u8"},)"
      R"({"name":"openssl","version":"3.0.11-1~deb12u2","architecture":"arm64",)"
      R"("size":{"value":2280,"unit":"KB"},"description":"Secure Sockets Layer toolkit - cryptographic utility",)"
      R"("newVersion":"3.0.15-1~deb12u1"}])");
  // Three packages cost four commands: one list, then one look-up each, in list order. The look-up
  // names the new version, so size and description are those of the package to be installed, not
  // of the installed one.
  EXPECT_THAT(Calls(), ElementsAre("apt list --upgradable", "apt-cache show curl=7.88.1-10+deb12u8",
                                   "apt-cache show libcurl4=7.88.1-10+deb12u8",
                                   "apt-cache show openssl=3.0.15-1~deb12u1"));

  // One failing look-up fails the whole list.
  dev_.SetFault("apt-cache", "show libcurl4=7.88.1-10+deb12u8",
                {.status = 100, .output = "E: Version '7.88.1-10+deb12u8' for 'libcurl4' was not found\n"});
  // The look-up of curl comes before the failing one, yet its result is not returned as a partial
  // list.
  EXPECT_EQ(provider_.GetUpgradePackages().error().message(),
            "failed to get package info: exit status 100, log: E: Version '7.88.1-10+deb12u8' for 'libcurl4' was "
            "not found\n");
  // The list command runs before any look-up, so its own failure is the one reported.
  dev_.SetFault("apt", "list", {.status = 100, .output = "E: Could not get lock /var/lib/dpkg/lock\n"});
  EXPECT_EQ(provider_.GetUpgradePackages().error().message(),
            "failed to get upgrade packages: exit status 100, log: E: Could not get lock /var/lib/dpkg/lock\n");
}

TEST_F(OnlineUpgradeProviderTest, SourcesOfEveryFileInNameOrder) {
  // b.sources is written first, so the expected order, a before b, must come from the names and
  // not from the order of creation. The two files also use different formats, which shows that the
  // suffix picks the reader.
  dev_.WriteFile(Sources("b.sources"), "Types: deb\nURIs: http://b\nSuites: bookworm\nComponents: main\n");
  dev_.WriteFile(Sources("a.list"), "deb http://a bookworm main\n");
  dev_.WriteFile("/etc/apt/sources.list", "deb http://ignored bookworm main\n");
  auto sources = provider_.GetSources();
  ASSERT_TRUE(sources) << sources.error().message();
  EXPECT_EQ(ListJson(*sources).dump(),
            R"([{"type":"deb","options":"","uri":"http://a","suite":"bookworm","components":["main"]},)"
            R"({"type":"deb","options":"","uri":"http://b","suite":"bookworm","components":["main"]}])");

  // The cases build on each other and must stay in this order, since each changes the same device
  // directory. The set_up functions run only when the loop calls them, while the error texts are
  // computed when the array is built.
  struct Case {
    std::string what;
    std::function<void()> set_up;
    std::string error;
  } failures[] = {
      {"a saved copy", [&] { dev_.WriteFile(Sources("a.list.save"), ""); }, "unknown source file format"},
      {"a directory",
       [&] {
         // The saved copy has to go first, or its format error would still fail the call and hide
         // the one about the directory.
         std::filesystem::remove(dev_.Path(Sources("a.list.save")));
         std::filesystem::create_directories(dev_.Path(Sources("c.list")));
       },
       "read " + dev_.Path(Sources("c.list")) + ": is a directory"},
      {"no directory", [&] { std::filesystem::remove_all(dev_.Path(std::string(kSourcesDir))); },
       "open " + dev_.Path(std::string(kSourcesDir)) + ": no such file or directory"},
  };
  for (const Case& c : failures) {
    c.set_up();
    auto failed = provider_.GetSources();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().message(), c.error) << c.what;
  }
}

// Dry runs come before the real upgrades because those change the device: afterwards nothing is
// left to list.
TEST_F(OnlineUpgradeProviderTest, UpdateDryRunAndUpgradeCommandLines) {
  ASSERT_TRUE(provider_.Update());
  auto all = provider_.UpgradeDry({});
  ASSERT_TRUE(all) << all.error().message();
  // An empty list of names means every upgradable package, the same three that GetUpgradePackages
  // finds on a fresh device.
  EXPECT_EQ(all->size(), 3u);
  auto some = provider_.UpgradeDry({"jq", "curl"});
  ASSERT_TRUE(some);
  // "jq" would be new: not listed.
  EXPECT_EQ(ListJson(*some).dump(),
            R"([{"name":"curl","version":"7.88.1-10+deb12u5","architecture":"","size":{"value":0,"unit":""},)"
            R"("description":"","newVersion":"7.88.1-10+deb12u8"}])");
  auto out = provider_.Upgrade(Context(), std::vector<std::string>{"curl"});
  EXPECT_FALSE(out.error);
  EXPECT_THAT(out.log, HasSubstr("Setting up curl (7.88.1-10+deb12u8) ..."));
  EXPECT_THAT(out.log, HasSubstr("WARNING: apt does not have a stable CLI interface"));
  // With no names the command becomes "apt upgrade" instead of "apt install", as in the dry run.
  // The vector still has to be passed, since user data of another type is refused.
  out = provider_.Upgrade(Context(), std::vector<std::string>{});
  EXPECT_FALSE(out.error);
  // Dry runs go through apt-get and real upgrades through apt. The names keep the caller's order,
  // "jq curl", and stand directly after the verb.
  EXPECT_THAT(Calls(),
              ElementsAre("apt-get update -y --option=Dpkg::Progress-Fancy=0 -q=1",
                          "apt-get upgrade --dry-run -y --no-install-recommends --option=Dpkg::Progress-Fancy=0 -q=1",
                          "apt-get install jq curl --dry-run -y --no-install-recommends "
                          "--option=Dpkg::Progress-Fancy=0 -q=1",
                          "apt install curl -y --no-install-recommends --option=Dpkg::Progress-Fancy=0 -q=1",
                          "apt upgrade -y --no-install-recommends --option=Dpkg::Progress-Fancy=0 -q=1"));
  // Checked after the call log, because this query issues an "apt list" of its own.
  EXPECT_THAT(*provider_.GetUpgradePackages(), ::testing::IsEmpty());
}

TEST_F(OnlineUpgradeProviderTest, Failures) {
  dev_.SetFault("apt-get", "update", {.status = 100, .output = "E: Failed to fetch\n"});
  EXPECT_EQ(provider_.Update().error().message(),
            "failed to update packages: exit status 100, log: E: Failed to fetch\n");
  // An unknown package in one line, not apt's log; other failures with the log.
  auto unknown = provider_.UpgradeDry({"nosuch"});
  EXPECT_EQ(unknown.error().message(), R"(package "nosuch" not found)");
  // Callers can tell this error by its kind and need not compare the text.
  EXPECT_TRUE(unknown.error().Is(ErrUnknownPackage));
  // The fault names only the leading arguments, yet it applies to the longer "install curl
  // --dry-run ..." command line.
  dev_.SetFault("apt-get", "install curl", {.status = 100, .output = "E: Could not get lock\n"});
  EXPECT_EQ(provider_.UpgradeDry({"curl"}).error().message(),
            "failed to upgrade dry run: exit status 100, log: E: Could not get lock\n");
  // Unlike UpgradeDry, Upgrade keeps the tool's output out of the error and returns it in the log,
  // even on failure.
  auto out = provider_.Upgrade(Context(), std::vector<std::string>{"nosuch"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "failed to upgrade packages: exit status 100");
  EXPECT_THAT(out.log, HasSubstr("E: Unable to locate package nosuch"));
  // The user data must hold a vector of strings. A single string is refused by its type name, and
  // empty user data is reported as "<nil>".
  out = provider_.Upgrade(Context(), std::string("curl"));
  EXPECT_EQ(out.error->message(), "invalid userdata type: string");
  out = provider_.Upgrade(Context(), task_manager::UserData());
  EXPECT_EQ(out.error->message(), "invalid userdata type: <nil>");

  // The task's end stops the upgrade with its whole process group.
  dev_.SetFault("apt", "upgrade", {.delay = 30});
  // The deadline passes while the delayed apt is still running, so the error gives the context's
  // reason instead of an exit status.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(300));
  out = provider_.Upgrade(ctx, std::vector<std::string>{});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "failed to upgrade packages: context deadline exceeded");
}

}  // namespace
}  // namespace orvel::edge::osi::online
