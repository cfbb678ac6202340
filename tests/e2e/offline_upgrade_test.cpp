// The offline upgrade in the real daemon on a simulated device, over its socket: the
// software updater's stand-in at /usr/bin/ov-sw-updater below the root, the call log,
// and the daemon's own audit service.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::testutil::ErrorEnvelope;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A plain C string, so one side of each + has to be a std::string: the loops add a std::string
// route, the other calls wrap kBase itself.
constexpr const char* kBase = "/api/v1/system/upgrade/offline";
// Compared with parsed bodies, so the order of keys in the answer does not matter.
const json kForbidden = ErrorEnvelope(403, "system upgrade is not available, please upload upgrade pack first");


// Each test gets a fresh fixture from gtest, and with it its own scratch directory, device and
// daemon. A test sets the device up with files and faults, sends requests over the daemon's
// socket, then reads the answer, the updater's call log, the audit records and what is left on
// disk.
class OfflineUpgradeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so no test talks to a daemon that
  // did not come up.
  void SetUp() override { ASSERT_TRUE(daemon_.ready()); }

  // The daemon's TMPDIR, made before it starts (its temporary root goes there).
  static std::string MadeDir(const std::string& path) {
    // An existing directory is no error here. The path is returned so that the call can stand
    // inside the initializer of daemon_, and the method is static because the fixture is still
    // being built then.
    fs::create_directories(path);
    return path;
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = scratch_.path() + "/" + name;
    orvel::testutil::WriteFile(path, content);
    return path;
  }
  // Each part has the form field=@local file;filename=sent name. The local files are just "p" and
  // "s"; the daemon sees the sent names, which is how a test picks the name to be checked.
  SimDaemon::Answer UploadPack(const std::string& pack_name = "krt3-1.5.0.pack",
                               const std::string& sig_name = "krt3-1.5.0.pack.signed") {
    return daemon_.Upload(std::string(kBase) + "/upload",
                          {"file=@" + Write("p", "pack bytes") + ";filename=" + pack_name,
                           "signature=@" + Write("s", "signature bytes") + ";filename=" + sig_name});
  }
  // The pack directories left below the daemon's temporary root (in TMPDIR).
  size_t PackDirs() const {
    size_t n = 0;
    // A count of 0 would also come from looking in the wrong place, so at least one system/offline
    // directory must have been found: one that is there but empty gives seen = true and n = 0.
    bool seen = false;
    for (const auto& root : fs::directory_iterator(dev_.Path("/tmp"))) {
      const fs::path offline = root.path() / "system" / "offline";
      // Other entries of the temporary directory are passed over; iterating a path that does not
      // exist would throw.
      if (!fs::exists(offline)) continue;
      seen = true;
      n += static_cast<size_t>(std::distance(fs::directory_iterator(offline), fs::directory_iterator()));
    }
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(seen) << "no pack directory was made below " << dev_.Path("/tmp");
    return n;
  }

  orvel::testutil::ScratchDir scratch_{"offline-e2e"};
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The daemon takes the device and a path on it, so the device must be declared first
  // and outlives the daemon.
  SimDevice dev_;
  SimDaemon daemon_{dev_, SimDaemon::Options{.env = {"TMPDIR=" + MadeDir(dev_.Path("/tmp"))}}};
};

// One daemon is led through its states in order: routes closed, pack uploaded, routes open, status
// and package files replaced, and the status fault last, because the release lookups before it
// need a working status read.
TEST_F(OfflineUpgradeTest, RoutesOpenOnlyOnceAPackIsTakenIn) {
  for (const std::string route : {"/releases", "/releases/1.5.0", "/upgradable-packages/1.5.0"}) {
    SimDaemon::Answer got = daemon_.Call("GET", kBase + route);
    EXPECT_EQ(got.status, 403) << route;
    EXPECT_EQ(json::parse(got.body), kForbidden) << route;
  }
  for (const std::string route : {"/upgrade", "/refresh-upgrade"}) {
    // The body is a valid one, so the 403 comes from the missing pack and not from a check of the
    // version.
    SimDaemon::Answer got = daemon_.Call("POST", kBase + route, R"({"version":"1.5.0"})");
    EXPECT_EQ(got.status, 403) << route;
  }
  // ElementsAre() without arguments matches an empty list: refused requests do not reach the
  // updater. It also means that the two calls counted below belong to the upload alone.
  EXPECT_THAT(dev_.Calls("ov-sw-updater"), ElementsAre());

  // The upload works without the release note, and configures twice alike.
  SimDaemon::Answer got = UploadPack();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"message":"upload successfully"})");
  std::vector<std::string> calls = dev_.Calls("ov-sw-updater");
  ASSERT_EQ(calls.size(), 2u);
  // Equal strings mean that both runs got the same pack directory, as its number is part of the
  // path.
  EXPECT_EQ(calls[0], calls[1]);
  // The pattern has to match the whole call, so an added or missing option fails it. The temporary
  // root and the directory number differ from run to run and are left open.
  EXPECT_THAT(calls[0], MatchesRegex("ov-sw-updater configure -p .*/pack-[0-9]+/krt3-1\\.5\\.0\\.pack -s "
                                     ".*/pack-[0-9]+/krt3-1\\.5\\.0\\.pack\\.signed --no-progress"));
  EXPECT_EQ(PackDirs(), 0u);
  json rec = daemon_.Audits(1).at(0);
  EXPECT_EQ(rec["name"], "offlineUpgradeUpload");  // MA42
  EXPECT_EQ(rec["message"], "Offline upgrade upload krt3-1.5.0.pack successful");
  EXPECT_EQ(rec["source"], "System");

  got = daemon_.Call("GET", std::string(kBase) + "/releases");
  ASSERT_EQ(got.status, 200) << got.body;
  json data = json::parse(got.body)["data"];
  EXPECT_EQ(data["productSeries"], "KRT3-ME200 Series");
  ASSERT_EQ(data["release"].size(), 2u);
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  EXPECT_EQ(data["release"][0]["status"], json({{"upgradeAvailable", true}, {"refreshUpgradeAvailable", false}}));
  EXPECT_EQ(data["release"][1]["status"], json({{"upgradeAvailable", false}, {"refreshUpgradeAvailable", true}}));

  // A release the status list leaves out, and one listed twice: the last entry counts.
  dev_.WriteFile("/platform/ov-sw-updater/status.json", R"([
    {"version": "1.5.0", "upgradeLocalState": true, "refreshUpgradeState": true},
    {"version": "1.5.0", "upgradeLocalState": false, "refreshUpgradeState": true}])");
  // 1.4.1 is still a known release but has no entry in the new status list, so both flags are
  // false; a version that is no release, such as 9.9 below, gets an error instead.
  got = daemon_.Call("GET", std::string(kBase) + "/releases/1.4.1");
  EXPECT_EQ(json::parse(got.body)["data"]["status"],
            json({{"upgradeAvailable", false}, {"refreshUpgradeAvailable", false}}));
  // The first entry says true/true, the second false/true. Taking the first entry, or joining the
  // two with "or", would make upgradeAvailable true.
  got = daemon_.Call("GET", std::string(kBase) + "/releases/1.5.0");
  EXPECT_EQ(json::parse(got.body)["data"]["status"],
            json({{"upgradeAvailable", false}, {"refreshUpgradeAvailable", true}}));
  EXPECT_EQ(json::parse(daemon_.Call("GET", std::string(kBase) + "/releases/9.9").body),
            ErrorEnvelope(400, "version not found"));

  // Packages in the updater's order; an unknown version never runs "list".
  dev_.WriteFile("/platform/ov-sw-updater/packages/1.5.0.json",
                 R"([{"name":"zeta","architecture":"all","version":"1","status":"newly-added"},)"
                 R"({"name":"alpha","architecture":"arm64","version":"1","newVersion":"2","status":"upgraded"}])");
  got = daemon_.Call("GET", std::string(kBase) + "/upgradable-packages/1.5.0");
  // Compared as raw text, so the order of keys counts too. zeta before alpha shows that nothing is
  // sorted, and zeta's missing newVersion comes out as an empty string.
  EXPECT_EQ(got.body,
            R"({"count":2,"data":[{"name":"zeta","architecture":"all","version":"1","newVersion":"","status":"newly-added"},)"
            R"({"name":"alpha","architecture":"arm64","version":"1","newVersion":"2","status":"upgraded"}]})");
  // The call log keeps growing, so its length is noted first and just the calls of the next
  // request are compared.
  const size_t before = dev_.Calls("ov-sw-updater").size();
  got = daemon_.Call("GET", std::string(kBase) + "/upgradable-packages/2.0.0");
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, "version not found"));
  calls = dev_.Calls("ov-sw-updater");
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              ElementsAre("ov-sw-updater show --json -a", "ov-sw-updater status --json -a"));

  // A failing read: the wrapped runner's text, not the updater's output.
  dev_.SetFault("ov-sw-updater", "status", {.status = 1, .output = "locked\n"});
  got = daemon_.Call("GET", std::string(kBase) + "/releases");
  EXPECT_EQ(got.status, 500);
  EXPECT_THAT(json::parse(got.body)["error"]["message"].get<std::string>(),
              MatchesRegex("failed to get PDW pack status: failed to execute command \\[.*/usr/bin/ov-sw-updater "
                           "status --json -a\\]: exit status 1"));
}

TEST_F(OfflineUpgradeTest, UploadRefusals) {
  // The Write calls run while this array is built, before the first upload. Several rows write the
  // same "p" and "s", which is harmless as the contents are the same.
  struct Case {
    std::vector<std::string> parts;
    int status;
    std::string message;
  } cases[] = {
      {{"signature=@" + Write("s", "s") + ";filename=a.signed"}, 400, "missing 'file' in form-data"},
      {{"file=@" + Write("p", "p") + ";filename=a.pack"}, 400, "missing 'signature' in form-data"},
      {{"file=@" + Write("p", "p") + ";filename=a.pack", "signature=@" + Write("s", "s") + ";filename=a.sig"}, 400,
       "file extension must be .signed"},
      {{"file=@" + Write("p", "p") + ";filename=a.pack", "signature=@" + Write("s", "s") + ";filename=a.SIGNED"}, 400,
       "file extension must be .signed"},
      {{"file=@" + Write("p", "p") + ";filename=-a.pack", "signature=@" + Write("s", "s") + ";filename=a.signed"},
       400,
       "invalid filename: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are allowed, and length must "
       "be between 1 and 255 characters"},
  };
  // The suffix check minds case: a.SIGNED is refused like a.sig. A hyphen is refused at the start
  // of a name, as in -a.pack, but accepted inside one, as in krt3-1.5.0.pack.
  for (const Case& c : cases) {
    SimDaemon::Answer got = daemon_.Upload(std::string(kBase) + "/upload", c.parts);
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_EQ(json::parse(got.body), ErrorEnvelope(c.status, c.message));
  }
  // Must stand before the failing upload below, whose own call is then the single one in the log.
  EXPECT_THAT(dev_.Calls("ov-sw-updater"), ElementsAre());

  // A pack without an extension is fine; the updater refusing it answers 500 with its
  // output, and the pack directory goes all the same.
  dev_.SetFault("ov-sw-updater", "configure", {.status = 4, .output = "signature does not verify\n"});
  SimDaemon::Answer got = UploadPack("krt3pack", "krt3pack.signed");
  EXPECT_EQ(got.status, 500);
  // Unlike a failing read of the status, a failing configure passes the updater's output on, with
  // its line break.
  EXPECT_EQ(json::parse(got.body),
            ErrorEnvelope(500, "configuring PDW pack: failed to configure PDW pack: exit status 4, log: signature "
                               "does not verify\n"));
  // One call against the two of a successful upload: the second configure is not run once the
  // first has failed.
  EXPECT_EQ(dev_.Calls("ov-sw-updater").size(), 1u);
  EXPECT_EQ(PackDirs(), 0u);
  // A refused pack must not leave a release note: the upgrade test below opens the routes by
  // writing this very file.
  EXPECT_FALSE(fs::exists(dev_.Path("/etc/orvel/orvel-software-updater/release_note.yaml")));
}

TEST_F(OfflineUpgradeTest, UpgradesAsTasks) {
  // Opens the routes without an upload, so no configure call shows up in the call log compared at
  // the end.
  dev_.WriteFile("/etc/orvel/orvel-software-updater/release_note.yaml", "pack: x\n");
  for (const std::string route : {"/upgrade", "/refresh-upgrade"}) {
    // The validation messages name the request type, which differs between the two routes.
    const std::string record = route == "/upgrade" ? "UpgradeRequest" : "RefreshUpgradeRequest";
    const std::string required =
        "Key: '" + record + ".Version' Error:Field validation for 'Version' failed on the 'required' tag";
    // A missing and an empty version get the same message. A leading '-' is refused by a rule of
    // its own; an accepted version ends up as the argument after -r.
    const std::pair<std::string, std::string> bad[] = {
        {"{}", required},
        {R"({"version":""})", required},
        {R"({"version":"-x"})", "invalid version: must not begin with '-'"},
        {R"({"version":1})", "json: cannot read a number into field " + record + ".version (a text)"},
    };
    for (const auto& [body, message] : bad) {
      SimDaemon::Answer got = daemon_.Call("POST", kBase + route, body);
      EXPECT_EQ(got.status, 400) << route << " " << body;
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, message)) << route << " " << body;
    }
  }
  // None of the refused bodies left a task behind.
  EXPECT_EQ(daemon_.Call("GET", "/api/v1/system/tasks").body, R"({"count":0,"data":[]})");

  // The version is not looked up among the releases.
  SimDaemon::Answer got = daemon_.Call("POST", std::string(kBase) + "/upgrade", R"({"version":"7.0","failback":true})",
                                       {"-H", "X-Auth-Username: carol"});
  // 202 just means that a task was made. State, log, audit record and updater call are settled
  // when it ends, hence WaitTask before each of these checks.
  ASSERT_EQ(got.status, 202) << got.body;
  json task = daemon_.WaitTask(json::parse(got.body)["data"]["id"]);
  EXPECT_EQ(task["name"], "offline-upgrade");
  // Taken from the X-Auth-Username header sent with the request.
  EXPECT_EQ(task["triggeredBy"], "carol");
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(task["metadata"]["log"], "Upgrade to 7.0 completed, system failback kept\n");
  EXPECT_EQ(daemon_.Audits(1).at(0)["message"], "Offline upgrade version 7.0 successful");  // MA43

  // Set after the first upgrade has ended, so that one is not hit. It covers "upgrade" alone: the
  // refresh-upgrade further down completes without the fault being cleared.
  dev_.SetFault("ov-sw-updater", "upgrade", {.status = 5, .output = "disk full\n"});
  task = daemon_.WaitTask(
      json::parse(daemon_.Call("POST", std::string(kBase) + "/upgrade", R"({"version":"1.5.0"})").body)["data"]["id"]);
  EXPECT_EQ(task["state"], "failed");
  // The whole object is compared: "error" holds the exit status, "log" the updater's output, and
  // no other key may appear.
  EXPECT_EQ(task["metadata"], json({{"error", "exit status 5"}, {"log", "disk full\n"}}));
  EXPECT_EQ(daemon_.Audits(1).at(0)["message"], "Offline upgrade version 1.5.0 failure");  // MA44

  task = daemon_.WaitTask(json::parse(daemon_.Call("POST", std::string(kBase) + "/refresh-upgrade",
                                                   R"({"version":"1.4.1"})")
                                          .body)["data"]["id"]);
  EXPECT_EQ(task["name"], "offline-refresh-upgrade");
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(daemon_.Audits(1).at(0)["message"], "Offline upgrade refresh version 1.4.1 successful");  // MA45
  dev_.SetFault("ov-sw-updater", "refresh-upgrade", {.status = 1});
  task = daemon_.WaitTask(json::parse(daemon_.Call("POST", std::string(kBase) + "/refresh-upgrade",
                                                   R"({"version":"1.4.1"})")
                                          .body)["data"]["id"]);
  EXPECT_EQ(task["state"], "failed");
  EXPECT_EQ(daemon_.Audits(1).at(0)["message"], "Offline upgrade refresh version 1.4.1 failure");  // MA46

  // The whole log in order. It shows that a failed run is not repeated, that no show or status
  // call checks the version first, and that --system-failback appears just for the request that
  // asked for it. --local belongs to upgrade and not to refresh-upgrade.
  EXPECT_THAT(dev_.Calls("ov-sw-updater"), ElementsAre("ov-sw-updater upgrade -r 7.0 --local --force --no-progress --system-failback",
                                     "ov-sw-updater upgrade -r 1.5.0 --local --force --no-progress",
                                     "ov-sw-updater refresh-upgrade -r 1.4.1 --force --no-progress",
                                     "ov-sw-updater refresh-upgrade -r 1.4.1 --force --no-progress"));
}

}  // namespace
}  // namespace orvel::e2e
