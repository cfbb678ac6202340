// The time resources on a real socket, on a simulated device: the date, timedatectl,
// systemctl and chronyc stand-ins (their call log shows what ran, in order) and a fake
// audit service (what was recorded).
#include "orvel-edge/internal/api/device/time/service.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/osi/device/time/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::time {
namespace {

using namespace std::chrono_literals;
using audit::client::testutil::FakeAudit;
using nlohmann::json;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The call log entry of the synchronisation query. PATCH of the time makes it first, while the
// timesync routes make it last, when they read the record.
const std::string kIsActive = "systemctl is-active chrony";
// Date and time to the second without a zone suffix; each use appends the suffix it expects, "Z"
// or an escaped offset.
const std::string kTimeRegex = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})";

// Runs the real service and its KRT provider behind a test server, with only the device and the
// audit service simulated. Every test starts in zone Europe/Berlin with chrony inactive and an
// empty call log.
class TimeResourceTest : public ::testing::Test {
 protected:
  // The server member already holds the router at this point, so the tests rely on routes added by
  // Start being served afterwards.
  void SetUp() override {
    Zone("Europe/Berlin");
    Chrony("inactive");
    ASSERT_TRUE(svc_.Start());
  }

  // "/etc/localtime" pointing into the system's zone files.
  void Zone(const std::string& zone) const {
    std::filesystem::create_directories(dev_.Path("/etc"));
    // create_symlink fails when the path exists, so the previous link has to go first.
    std::filesystem::remove(dev_.Path("/etc/localtime"));
    std::filesystem::create_symlink("/usr/share/zoneinfo/" + zone, dev_.Path("/etc/localtime"));
  }
  // Reads the text of the link without following it, so the zone file itself need not exist on the
  // machine running the test.
  std::string LinkTarget() const { return std::filesystem::read_symlink(dev_.Path("/etc/localtime")).string(); }
  // The chrony unit as the device has it; the call log starts afresh.
  void Chrony(const std::string& active) const {
    // Enabled and active move together here: "active" gives an enabled unit, any other word a
    // disabled one.
    dev_.WriteFile("/platform/systemctl/units.json",
                   json({{"chrony.service",
                          {{"enabled", active == "active" ? "enabled" : "disabled"}, {"active", active}}}})
                       .dump());
    // Tests call Chrony again before a request to make the next look at the log show that request
    // alone.
    std::filesystem::remove(dev_.Path("/platform/calls.log"));
  }

  std::pair<int, json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [status, text] = server_.Call(method, path, body);
    // With exceptions off, a body that is not JSON comes back as a discarded value, and the check
    // below prints the raw text.
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return {status, doc};
  }
  // The whole answer expected for a refused or failed request; the status is repeated as "code"
  // inside the body.
  static std::pair<int, json> Refusal(int status, const std::string& message) {
    return {status, json({{"error", {{"code", status}, {"message", message}}}})};
  }
  // The messages posted so far, each checked to be a time record without detail.
  std::vector<std::string> Recorded() const {
    // Covers all posts since the test began. Chrony clears the call log but not these, so later
    // counts in a test are running totals.
    std::vector<std::string> messages;
    for (const json& p : audit_.posts()) {
      EXPECT_EQ(p["auditId"], "MA27") << p;
      EXPECT_EQ(p["detail"], "") << p;
      messages.push_back(p["message"]);
    }
    return messages;
  }

  // Order matters: members are destroyed in reverse, so the server goes before the service whose
  // handlers it calls, and the device goes last.
  SimDevice dev_;
  FakeAudit audit_;
  testutil::TestBootstrap boot_;
  Service svc_{boot_, std::make_shared<osi::time::KRTProvider>()};
  web::testutil::TestServer server_{boot_.router()};
};

TEST_F(TimeResourceTest, ReadsTheZoneFromTheLinkThenTheFile) {
  // The file names a different zone from the link, so the answer shows which of the two wins.
  dev_.WriteFile("/etc/timezone", "America/New_York\n");
  Zone("Asia/Tokyo");
  auto [status, doc] = Call("GET", "/api/v1/device/time");
  ASSERT_EQ(status, 200) << doc;
  EXPECT_EQ(doc["data"]["timezone"], "Asia/Tokyo");
  EXPECT_THAT(doc["data"]["timeUTC"].get<std::string>(), MatchesRegex(kTimeRegex + "Z"));
  // Tokyo keeps no daylight saving time, so the offset is the same whatever day the test runs.
  EXPECT_THAT(doc["data"]["timeLocal"].get<std::string>(), MatchesRegex(kTimeRegex + R"(\+09:00)"));
  // Members in the record's order.
  EXPECT_THAT(server_.Call("GET", "/api/v1/device/time").second,
              MatchesRegex(R"(\{"data":\{"timeUTC":"[^"]+","timeLocal":"[^"]+","timezone":"Asia/Tokyo"\}\})"));

  // With the link gone the file decides, and its trailing newline must not show up in the zone. In
  // UTC the local time ends in "Z" rather than "+00:00".
  std::filesystem::remove(dev_.Path("/etc/localtime"));
  dev_.WriteFile("/etc/timezone", "UTC\n");
  std::tie(status, doc) = Call("GET", "/api/v1/device/time");
  ASSERT_EQ(status, 200) << doc;
  EXPECT_EQ(doc["data"]["timezone"], "UTC");
  EXPECT_THAT(doc["data"]["timeLocal"].get<std::string>(), MatchesRegex(kTimeRegex + "Z"));

  // With neither source left there is no zone to report, so the read fails instead of assuming
  // one.
  std::filesystem::remove(dev_.Path("/etc/timezone"));
  EXPECT_EQ(Call("GET", "/api/v1/device/time"),
            Refusal(500, "could not determine timezone from /etc/localtime or /etc/timezone"));
}

TEST_F(TimeResourceTest, ListsTheZoneTable) {
  // No zone table has been written yet, and a missing table is an error, not an empty list.
  EXPECT_EQ(Call("GET", "/api/v1/device/timezone").first, 500);

  // Six lines, two of them usable: the comment, the empty line, the blank line and the row with
  // too few columns are skipped without failing the rest. The offsets are computed from the zone
  // names, as the table holds only coordinates, and India covers the half-hour case.
  dev_.WriteFile("/usr/share/zoneinfo/zone.tab",
                 "# comment\n\nJP\t+353916+1394441\tAsia/Tokyo\n  \nXX\tshort\nIN\t+2232+08822\tAsia/Kolkata\n");
  EXPECT_EQ(Call("GET", "/api/v1/device/timezone"),
            (std::pair<int, json>{200, json::parse(R"({"data":[{"name":"Asia/Tokyo","cca2":"JP","offset":"+0900"},)"
                                                   R"({"name":"Asia/Kolkata","cca2":"IN","offset":"+0530"}],)"
                                                   R"("count":2})")}));

  // A table that can be read but has no rows answers 200 with null data, unlike the missing table
  // above.
  dev_.WriteFile("/usr/share/zoneinfo/zone.tab", "# nothing but comments\n");
  EXPECT_EQ(Call("GET", "/api/v1/device/timezone"),
            (std::pair<int, json>{200, json::parse(R"({"data":null,"count":0})")}));
}

TEST_F(TimeResourceTest, SetsTimeThenZoneAndRecordsEach) {
  // Both settings in one request, to pin down the order of the steps and of their records.
  auto [status, doc] =
      Call("PATCH", "/api/v1/device/time", R"({"timeUTC":"2024-03-05T09:07:00Z","timezone":"Asia/Tokyo"})");
  ASSERT_EQ(status, 200) << doc;
  EXPECT_EQ(doc["data"]["timezone"], "Asia/Tokyo");
  // The closing read adds no entry, so these three calls are the complete log. The "--" keeps
  // timedatectl from taking a zone name as an option.
  EXPECT_THAT(dev_.Calls(), ElementsAre(kIsActive, "date -s 2024-03-05T09:07:00Z",
                                        "timedatectl set-timezone -- Asia/Tokyo"));
  // The simulated timedatectl moves the link, which is how the answer above already shows the new
  // zone.
  EXPECT_EQ(LinkTarget(), "/usr/share/zoneinfo/Asia/Tokyo");
  EXPECT_THAT(Recorded(), ElementsAre("Set time UTC 2024-03-05T09:07:00Z", "Set timezone Asia/Tokyo"));

  // Only a zone, with synchronisation on: allowed.
  Chrony("active");
  // Synchronisation blocks only a new time, not a new zone. The timeLocal text is no valid time,
  // yet it is ignored rather than refused.
  std::tie(status, doc) = Call("PATCH", "/api/v1/device/time", R"({"timezone":"UTC","timeLocal":"ignored"})");
  ASSERT_EQ(status, 200) << doc;
  EXPECT_EQ(doc["data"]["timezone"], "UTC");
  EXPECT_THAT(dev_.Calls(), ElementsAre(kIsActive, "timedatectl set-timezone -- UTC"));
  EXPECT_EQ(Recorded().back(), "Set timezone UTC");

  // Neither: nothing runs, nothing is recorded, the current time answers.
  for (const char* body : {"{}", R"({"timeUTC":"","timezone":""})", "null", R"({"other":1})"}) {
    // Clears the log for each body, so the single expected call belongs to that body alone.
    Chrony("inactive");
    std::tie(status, doc) = Call("PATCH", "/api/v1/device/time", body);
    EXPECT_EQ(status, 200) << body;
    // UTC was set by the request before the loop, so seeing it here shows that empty settings did
    // not reset the zone.
    EXPECT_EQ(doc["data"]["timezone"], "UTC") << body;
    EXPECT_THAT(dev_.Calls(), ElementsAre(kIsActive)) << body;
  }
  // Two records from the first request and one from the zone change; the four empty bodies added
  // none.
  EXPECT_EQ(audit_.posts().size(), 3u);
}

TEST_F(TimeResourceTest, RefusedRequestsRunNothing) {
  // Shared by the cases whose time is malformed: a space in place of the "T", a missing zone
  // suffix, and a text that looks like an option of date.
  const auto format = Refusal(400, "invalid time format (RFC3339)");
  const auto zone = [](const std::string& name, const std::string& cause) {
    return Refusal(400, "failed to load timezone location '" + name + "': " + cause);
  };
  // The cases also fix the order of the checks. The second sends a bad time with synchronisation
  // on and must get the synchronisation message. The one with zone "-H x" carries a valid time, so
  // a clock set before the zone was checked would show up as a date call.
  struct Case {
    std::string chrony, body;
    std::pair<int, json> answer;
  } cases[] = {
      {"active", R"({"timeUTC":"2024-03-05T09:07:00Z"})",
       Refusal(400, "autoTimesync is enabled. Disable timesync via /device/timesync api first")},
      {"active", R"({"timeUTC":"garbage","timezone":"UTC"})",
       Refusal(400, "autoTimesync is enabled. Disable timesync via /device/timesync api first")},
      {"inactive", R"({"timeUTC":"2024-03-05 09:07:00Z"})", format},
      {"inactive", R"({"timeUTC":"2024-03-05T09:07:00"})", format},
      {"inactive", R"({"timeUTC":"-s"})", format},
      {"inactive", R"({"timeUTC":"2024-03-05T09:07:00Z","timezone":"-H x"})", zone("-H x", "unknown time zone -H x")},
      {"inactive", R"({"timezone":"--help"})", zone("--help", "unknown time zone --help")},
      {"inactive", R"({"timezone":"../x"})", zone("../x", "time: invalid location name")},
      {"inactive", R"({"timezone":"Mars/Base"})", zone("Mars/Base", "unknown time zone Mars/Base")},
      {"inactive", "", Refusal(400, "EOF")},
      {"inactive", "{", Refusal(400, "unexpected end of JSON input")},
      {"inactive", R"({"timezone":1})", Refusal(400, "json: cannot read a number into field Info.timezone (a text)")},
  };
  for (const Case& c : cases) {
    // Sets the state the case needs and empties the log left by the previous case.
    Chrony(c.chrony);
    EXPECT_EQ(Call("PATCH", "/api/v1/device/time", c.body), c.answer) << c.body;
    // The state query precedes the reading of the body, so it is logged even for the empty and the
    // broken JSON bodies. Nothing may follow it.
    EXPECT_THAT(dev_.Calls(), ElementsAre(kIsActive)) << c.body;
  }
  // Checked once after the loop, as a zone changed or a record posted by any case would still be
  // visible here.
  EXPECT_EQ(LinkTarget(), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_THAT(audit_.posts(), IsEmpty());
}

TEST_F(TimeResourceTest, AFailingZoneChangeStillRecordsTheNewTime) {
  // Only the second step fails: date works as usual, so the clock has changed by the time the zone
  // is refused.
  dev_.SetFault("timedatectl", "set-timezone", {.status = 1, .output = "Failed to set time zone: Access denied\n"});
  EXPECT_EQ(Call("PATCH", "/api/v1/device/time", R"({"timeUTC":"2024-03-05T09:07:00Z","timezone":"Asia/Tokyo"})"),
            Refusal(500, "failed to set timezone: failed to set timezone: Failed to set time zone: Access denied\n"));
  // The record for the clock is posted before the zone is tried, so it survives the 500; the zone
  // gets none.
  EXPECT_THAT(Recorded(), ElementsAre("Set time UTC 2024-03-05T09:07:00Z"));
  EXPECT_EQ(LinkTarget(), "/usr/share/zoneinfo/Europe/Berlin");

  // A failing clock: neither changes, nothing is recorded.
  Chrony("inactive");
  // The timedatectl fault is still set, but the request now stops at date. The log below ends
  // there, which shows that the zone step was not reached.
  dev_.SetFault("date", "-s", {.status = 1});
  EXPECT_EQ(Call("PATCH", "/api/v1/device/time", R"({"timeUTC":"2024-03-05T09:07:00Z","timezone":"Asia/Tokyo"})"),
            Refusal(500, "failed to set time: exit status 1"));
  EXPECT_THAT(dev_.Calls(), ElementsAre(kIsActive, "date -s 2024-03-05T09:07:00Z"));
  // The one post is the clock record of the first request; the failed clock change added nothing.
  EXPECT_EQ(audit_.posts().size(), 1u);
}

TEST_F(TimeResourceTest, SwitchesTimeSync) {
  // Builds the expected answer; the method text is the same whether synchronisation is on or off.
  const auto record = [](bool on, bool synced) {
    return std::pair<int, json>{
        200, json({{"data", {{"autoTimesync", on}, {"autoTimesyncMethod", "NTP/NTS"}, {"synchronized", synced}}}})};
  };
  Chrony("active");
  EXPECT_EQ(Call("GET", "/api/v1/device/timesync"), record(true, true));

  // An empty request changes nothing and records nothing.
  for (const char* body : {"{}", R"({"autoTimesync":null})", R"({"synchronized":false})"}) {
    // Starting from active would expose an absent or null value being taken for false, since the
    // service would then be disabled.
    Chrony("active");
    EXPECT_EQ(Call("PATCH", "/api/v1/device/timesync", body), record(true, true)) << body;
    // Both calls come from the closing read. Unlike PATCH of the time, this route does not query
    // the state before acting.
    EXPECT_THAT(dev_.Calls(), ElementsAre("chronyc -c tracking", kIsActive)) << body;
  }
  EXPECT_THAT(audit_.posts(), IsEmpty());

  Chrony("active");
  // The two flags come from separate tools: the simulated chronyc still reports tracking after the
  // stop, so synchronized stays true while autoTimesync turns false.
  EXPECT_EQ(Call("PATCH", "/api/v1/device/timesync", R"({"autoTimesync":false})"), record(false, true));
  // Disable comes before stop, and enable before start in the opposite case; the last two entries
  // are the read for the answer.
  EXPECT_THAT(dev_.Calls(), ElementsAre("systemctl disable chrony", "systemctl stop chrony", "chronyc -c tracking",
                                        kIsActive));
  Chrony("inactive");
  EXPECT_EQ(Call("PATCH", "/api/v1/device/timesync", R"({"autoTimesync":true})"), record(true, true));
  EXPECT_THAT(dev_.Calls(), ElementsAre("systemctl enable chrony", "systemctl start chrony", "chronyc -c tracking",
                                        kIsActive));
  EXPECT_THAT(Recorded(), ElementsAre("Set auto timesync disabled", "Set auto timesync enabled"));

  // A failing enable: 500, never started, nothing recorded.
  Chrony("inactive");
  // The fault matches only the enable call, the first of the two steps.
  dev_.SetFault("systemctl", "enable chrony", {.status = 1, .output = "Failed to enable unit: Access denied\n"});
  EXPECT_EQ(Call("PATCH", "/api/v1/device/timesync", R"({"autoTimesync":true})"),
            Refusal(500, "failed to enable chrony: Failed to enable unit: Access denied\n"));
  // A single entry: neither the start nor the closing read ran after the failure.
  EXPECT_THAT(dev_.Calls(), ElementsAre("systemctl enable chrony"));
  // Still the two records of the successful switches above.
  EXPECT_EQ(audit_.posts().size(), 2u);

  // The enable fault is still in place, but a value of the wrong type is refused while reading the
  // body, so no tool gets that far.
  EXPECT_EQ(Call("PATCH", "/api/v1/device/timesync", R"({"autoTimesync":"yes"})"),
            Refusal(400, "json: cannot read a text into field TimesyncInfo.autoTimesync (a true/false value)"));
  EXPECT_EQ(Call("PATCH", "/api/v1/device/timesync", ""), Refusal(400, "EOF"));
}

// Each tool of these routes that hangs is killed at the system tools' limit (shortened
// here for the hung tool alone: the route's other tools keep theirs, however slow a busy
// machine makes them), and its route answers as it does when that tool fails; its place
// among the platform tools comes back. (Without the limit each would answer, 30 s
// later, as if nothing had hung.)
TEST_F(TimeResourceTest, AHungToolFailsItsRouteAtItsLimitAndGivesItsPlaceBack) {
  const auto timesync = [](bool on, bool synced) {
    return std::pair<int, json>{
        200, json({{"data", {{"autoTimesync", on}, {"autoTimesyncMethod", "NTP/NTS"}, {"synchronized", synced}}}})};
  };
  // The fields tool and fault name the call that hangs, chrony is the state of the unit
  // beforehand, and answer is what the route must return once that call is killed.
  struct Case {
    std::string tool, fault, chrony, method, path, body;
    std::pair<int, json> answer;
  } cases[] = {
      {"date", "-s", "inactive", "PATCH", "/api/v1/device/time", R"({"timeUTC":"2024-03-05T09:07:00Z"})",
       Refusal(500, "failed to set time: signal: killed")},
      {"timedatectl", "set-timezone", "inactive", "PATCH", "/api/v1/device/time", R"({"timezone":"Asia/Tokyo"})",
       Refusal(500, "failed to set timezone: failed to set timezone: signal: killed")},
      {"systemctl", "enable chrony", "inactive", "PATCH", "/api/v1/device/timesync", R"({"autoTimesync":true})",
       Refusal(500, "failed to enable chrony: signal: killed")},
      // Reads whose failing tool reads as "no".
      {"systemctl", "is-active", "active", "GET", "/api/v1/device/timesync", "", timesync(false, true)},
      {"chronyc", "-c tracking", "active", "GET", "/api/v1/device/timesync", "", timesync(true, false)},
  };
  // Kept in a variable because the same value has to be passed to EndDelays to end the delays this
  // test started.
  const double delay = SimDevice::OwnDelay(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.fault);
    // Lives for one pass of the loop, so each case shortens the limit of its own tool only. At 300
    // ms it is far below the delay.
    cmdutils::ScopedSystemToolLimit limit(300ms, c.tool);
    Chrony(c.chrony);
    dev_.SetFault(c.tool, c.fault, {.delay = delay});
    // For the two reads only the field of the hung tool turns false: a killed is-active gives
    // autoTimesync false with synchronized still true, and a killed chronyc the reverse.
    EXPECT_EQ(Call(c.method, c.path, c.body), c.answer);
    SimDevice::EndDelays(delay);
    // A killed tool that kept its place would leave this count above zero.
    EXPECT_EQ(cmdutils::ToolPlaces().running(), 0u);
    // Matters most for the timedatectl case, where the kill must come before the link is moved.
    EXPECT_EQ(LinkTarget(), "/usr/share/zoneinfo/Europe/Berlin");
    // Faults last until removed. The two systemctl cases use different ones, so a leftover "enable
    // chrony" fault would also hang the final request.
    std::filesystem::remove_all(dev_.Path("/platform/" + c.tool + "/fault"));
  }
  // The killed changes took no effect and the reads record nothing, so no case may have posted.
  EXPECT_THAT(audit_.posts(), IsEmpty());
  // The same routes run their tools afresh.
  Chrony("inactive");
  // Repeats the enable that was killed in the loop, now without fault or shortened limit, and
  // expects it to succeed.
  EXPECT_EQ(Call("PATCH", "/api/v1/device/timesync", R"({"autoTimesync":true})"), timesync(true, true));
}

}  // namespace
}  // namespace orvel::edge::api::time
