// Time, time zone and time sync in the real daemon on a simulated device: over the
// daemon's socket, with the clock and zone stand-ins (this machine's clock and zone never
// change) and the daemon's own audit service and database.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct Answer {
  int status = 0;
  json body;
};

// Each test gets its own device and daemon, so audit records counted in one test don't include
// those of another.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dev_.Path("/etc"));
    // The zone comes from the link's target, so the device starts in Europe/Berlin; the failing
    // zone change below expects to read that value back.
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", dev_.Path("/etc/localtime"));
    dev_.WriteFile("/platform/systemctl/units.json",
                   R"({"chrony.service": {"enabled": "disabled", "active": "inactive"}})");
    // The daemon is built here and not with the fixture, so that the link and the unit state are
    // in place before it starts.
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }

  // Runs a program to its end; its standard output.
  static std::string Run(const std::vector<std::string>& argv) {
    SimDaemon::Ran r = SimDaemon::Run(argv);
    // A failure here doesn't stop the test, as gtest's ASSERT macros need a void function; the
    // output is returned either way.
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  // A request made with curl, as the user "alice".
  Answer Request(const std::string& method, const std::string& path, const std::string& body = "") {
    // The name in this header is what the audit records show as their source.
    SimDaemon::Answer a = daemon_->Call(method, path, body, {"-H", "X-Auth-Username: alice"});
    return {a.status, a.Json()};
  }

  // The time records of the audit database, newest first.
  std::vector<json> TimeRecords() {
    json list = json::parse(Run({SimDevice::BinDir() + "/orvel-edge", "audit", "ls", "1000"}));
    std::vector<json> out;
    // Filtering keeps the order of the listing, so index 0 is the latest time change.
    for (const json& rec : list["data"]) {
      if (rec["name"] == "timeConfigChange") out.push_back(rec);  // MA27
    }
    return out;
  }

  // Declared before the daemon, which is therefore destroyed first, while its device still exists.
  SimDevice dev_;
  std::optional<SimDaemon> daemon_;
};

TEST_F(TimeTest, AnOptionForAZoneNeverReachesTimedatectl) {
  // Two values that a command line could take for options, and a relative path that climbs out of
  // its directory.
  for (const char* zone : {"--help", "-H x", "../x"}) {
    Answer a = Request("PATCH", "/api/v1/device/time", json({{"timezone", zone}}).dump());
    EXPECT_EQ(a.status, 400) << zone;
    EXPECT_THAT(a.body["error"]["message"].get<std::string>(),
                HasSubstr("failed to load timezone location '" + std::string(zone) + "'"));
  }
  std::vector<std::string> tools;
  // Keeps the program name only: "timedatectl set-timezone X" becomes "timedatectl". A call
  // without a space stays whole, as find then gives npos.
  for (const std::string& call : dev_.Calls()) tools.push_back(call.substr(0, call.find(' ')));
  EXPECT_THAT(tools, Not(Contains("timedatectl")));
  EXPECT_THAT(tools, Not(Contains("date")));
  EXPECT_TRUE(TimeRecords().empty());
}

TEST_F(TimeTest, ChangesAreRecordedInTheAuditDatabase) {
  Answer a = Request("PATCH", "/api/v1/device/time", R"({"timeUTC":"2024-03-05T09:07:00Z","timezone":"Asia/Tokyo"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"]["timezone"], "Asia/Tokyo");
  EXPECT_EQ(Request("GET", "/api/v1/device/time").body["data"]["timezone"], "Asia/Tokyo");

  std::vector<json> recs = TimeRecords();
  // Stops the test on a wrong count, since the indexing below would run past the end. One request
  // gave two records: the time was set first, so the zone's is the newer.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["message"], "Set timezone Asia/Tokyo");
  EXPECT_EQ(recs[1]["message"], "Set time UTC 2024-03-05T09:07:00Z");
  EXPECT_EQ(recs[1]["source"], "alice");

  a = Request("PATCH", "/api/v1/device/timesync", R"({"autoTimesync":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"]["autoTimesync"], true);
  EXPECT_EQ(TimeRecords().at(0)["message"], "Set auto timesync enabled");
}

TEST_F(TimeTest, ATimeSetBeforeAFailingZoneChangeIsRecordedOnce) {
  // Only the set-timezone call fails, so the time from the same request is still set.
  dev_.SetFault("timedatectl", "set-timezone", {.status = 1, .output = "Failed to set time zone: Access denied\n"});
  Answer a = Request("PATCH", "/api/v1/device/time", R"({"timeUTC":"2024-03-05T09:07:00Z","timezone":"Asia/Tokyo"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, json({{"error",
                           {{"code", 500},
                            {"message", "failed to set timezone: failed to set timezone: Failed to set time zone: "
                                        "Access denied\n"}}}}));
  std::vector<json> recs = TimeRecords();
  // The failed zone change leaves no record, and the time set before it keeps its own.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], "Set time UTC 2024-03-05T09:07:00Z");
  EXPECT_EQ(Request("GET", "/api/v1/device/time").body["data"]["timezone"], "Europe/Berlin");
}

}  // namespace
}  // namespace orvel::e2e
