#include "orvel-edge/pkg/osi/device/time/krt.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/testing.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::time {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Makes the device's /etc/localtime. The target is stored as given and need not exist. An existing
// link makes symlink fail, so call this once for each device. A failed ASSERT leaves only this
// helper; the calling test runs on.
void Link(const SimDevice& dev, const std::string& target) {
  std::filesystem::create_directories(dev.Path("/etc"));
  ASSERT_EQ(::symlink(target.c_str(), dev.Path("/etc/localtime").c_str()), 0);
}

// The zone is the part of the link's target after "zoneinfo/", whether the target is absolute or
// relative. Where that gives no name, the trimmed content of /etc/timezone is used, as in the last
// two rows. The first row has both sources and shows that the link wins.
TEST(TimeInfoTest, ZoneComesFromTheLinkFirstThenTheFile) {
  struct Case {
    std::optional<std::string> link;
    std::optional<std::string> timezone_file;
    std::string zone;
    std::string local_suffix;  // regex of the offset part of timeLocal
  };
  const Case cases[] = {
      {"/usr/share/zoneinfo/Asia/Tokyo", "Europe/Berlin\n", "Asia/Tokyo", R"(\+09:00)"},
      {"../usr/share/zoneinfo/America/Argentina/Buenos_Aires", std::nullopt, "America/Argentina/Buenos_Aires",
       R"(-03:00)"},
      {std::nullopt, "UTC\n", "UTC", "Z"},
      {"/opt/zones/Tokyo", "  Asia/Kolkata \n", "Asia/Kolkata", R"(\+05:30)"},     // no "zoneinfo/" in the target
      {"/usr/share/zoneinfo/", "Etc/GMT+2", "Etc/GMT+2", "-02:00"},             // nothing after it
  };
  for (const Case& c : cases) {
    // A new device for each row, so that no link or file of the row before can supply the zone.
    SimDevice dev;
    if (c.link) Link(dev, *c.link);
    if (c.timezone_file) dev.WriteFile("/etc/timezone", *c.timezone_file);
    auto info = KRTProvider().GetInfo();
    ASSERT_TRUE(info) << c.zone << ": " << info.error().message();
    EXPECT_EQ(info->timezone, c.zone);
    EXPECT_THAT(info->timeUTC, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
    // The test cannot choose the time, so the rows name zones without summer time, whose suffix is
    // the same all year. Here the offset has a colon, and UTC reads "Z", unlike the "+0900" form
    // of the zone list.
    EXPECT_THAT(info->timeLocal, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})" + c.local_suffix)) << c.zone;
  }
}

// No row makes a link, so /etc/timezone alone decides. A missing file and a file of nothing but
// blanks have different messages: only the first names both paths.
TEST(TimeInfoTest, FailuresLeaveEverythingEmpty) {
  struct Case {
    std::optional<std::string> timezone_file;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "could not determine timezone from /etc/localtime or /etc/timezone"},
      {" \n\t\n", "could not determine timezone"},
      {"Mars/Olympus_Mons\n",
       "failed to load timezone location 'Mars/Olympus_Mons': unknown time zone Mars/Olympus_Mons"},
      {"../../etc/passwd", "failed to load timezone location '../../etc/passwd': time: invalid location name"},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    if (c.timezone_file) dev.WriteFile("/etc/timezone", *c.timezone_file);
    auto info = KRTProvider().GetInfo();
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
  }
}

// Both calls use a new provider, so this would catch a zone kept somewhere that outlives the
// object.
TEST(TimeInfoTest, FilesAreReadAnewOnEveryCall) {
  SimDevice dev;
  dev.WriteFile("/etc/timezone", "Asia/Tokyo\n");
  ASSERT_EQ(KRTProvider().GetInfo()->timezone, "Asia/Tokyo");
  dev.WriteFile("/etc/timezone", "Europe/Paris\n");
  ASSERT_EQ(KRTProvider().GetInfo()->timezone, "Europe/Paris");
}

// Reads the link itself and not what it points to, which may not exist below the device's root. A
// failed read gives an empty text instead of an exception, and the comparison in the test then
// fails.
std::string LinkTarget(const SimDevice& dev) {
  std::error_code ec;
  return std::filesystem::read_symlink(dev.Path("/etc/localtime"), ec).string();
}

// The chrony unit as the device has it; the call log starts afresh.
void Chrony(const SimDevice& dev, const std::string& enabled, const std::string& active) {
  // Replaces the whole unit file, so chrony is the only unit afterwards. Both states go into the
  // JSON unescaped and must be plain words. Removing a log that does not exist yet is no error.
  dev.WriteFile("/platform/systemctl/units.json",
                R"({"chrony.service": {"enabled": ")" + enabled + R"(", "active": ")" + active + R"("}})");
  std::filesystem::remove(dev.Path("/platform/calls.log"));
}

TEST(SetTimeTest, SetsTheClockThenTheZone) {
  SimDevice dev;
  Link(dev, "/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(KRTProvider().SetInfo({.timeUTC = "2024-03-05T09:07:00Z", .timezone = "Asia/Tokyo"}));
  EXPECT_THAT(dev.Calls(), ElementsAre("date -s 2024-03-05T09:07:00Z", "timedatectl set-timezone -- Asia/Tokyo"));
  // The stand-in keeps what it would have set; this machine's clock never moves.
  EXPECT_EQ(dev.ReadFile("/platform/date/set"), "1709629620\n");
  EXPECT_EQ(LinkTarget(dev), "/usr/share/zoneinfo/Asia/Tokyo");
  EXPECT_EQ(KRTProvider().GetInfo()->timezone, "Asia/Tokyo");

  // Either alone; timeLocal is never used.
  std::filesystem::remove(dev.Path("/platform/calls.log"));
  // The three calls below leave just two lines in the log: timeLocal causes no call of date, and
  // an empty Info runs nothing and still succeeds.
  ASSERT_TRUE(KRTProvider().SetInfo({.timeUTC = "", .timeLocal = "2024-03-05T09:07:00Z", .timezone = "UTC"}));
  ASSERT_TRUE(KRTProvider().SetInfo({.timeUTC = "2024-03-05T10:00:00.5+01:00"}));
  ASSERT_TRUE(KRTProvider().SetInfo({}));
  EXPECT_THAT(dev.Calls(), ElementsAre("timedatectl set-timezone -- UTC", "date -s 2024-03-05T10:00:00.5+01:00"));
  EXPECT_EQ(dev.ReadFile("/platform/date/set"), "1709629200\n");
}

TEST(SetTimeTest, FailuresStopAtTheirStep) {
  SimDevice dev;
  Link(dev, "/usr/share/zoneinfo/Europe/Berlin");

  // A zone that is no loadable zone name: nothing runs at all.
  for (const char* zone : {"--help", "-H x", "../x", "Mars/Olympus_Mons"}) {
    // The time is a good one on purpose: the empty log after the loop then shows that the zone is
    // checked before the clock is set, so a bad zone cannot leave the request half done.
    Status st = KRTProvider().SetInfo({.timeUTC = "2024-03-05T09:07:00Z", .timezone = zone});
    ASSERT_FALSE(st) << zone;
    EXPECT_THAT(st.error().message(), HasSubstr("failed to load timezone location '" + std::string(zone) + "': "));
  }
  EXPECT_THAT(dev.Calls(), IsEmpty());

  // date refuses a text it cannot read; the zone is not touched.
  Status st = KRTProvider().SetInfo({.timeUTC = "the day after", .timezone = "Asia/Tokyo"});
  // The time is not checked beforehand but goes to date as a single argument, blanks included. The
  // message carries only the exit status, whereas a failure of timedatectl also carries the tool's
  // output.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set time: exit status 1");
  EXPECT_THAT(dev.Calls(), ElementsAre("date -s the day after"));
  EXPECT_EQ(LinkTarget(dev), "/usr/share/zoneinfo/Europe/Berlin");

  // The zone's failure quotes timedatectl's output, its prefix twice; the time stays set.
  std::filesystem::remove(dev.Path("/platform/calls.log"));
  dev.SetFault("timedatectl", "set-timezone", {.status = 1, .output = "Failed to set time zone: Access denied\n"});
  st = KRTProvider().SetInfo({.timeUTC = "2024-03-05T09:07:00Z", .timezone = "Asia/Tokyo"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set timezone: failed to set timezone: Failed to set time zone: Access denied\n");
  // The failing call is logged too. The clock was set before it and is not put back, so a caller
  // that gets this error may already have a new time.
  EXPECT_THAT(dev.Calls(), ElementsAre("date -s 2024-03-05T09:07:00Z", "timedatectl set-timezone -- Asia/Tokyo"));
  EXPECT_EQ(LinkTarget(dev), "/usr/share/zoneinfo/Europe/Berlin");

  // A tool that cannot start.
  orvel::testutil::ScratchDir empty;
  orvel::testutil::ScopedEnv path("PATH", empty.path().c_str());
  st = KRTProvider().SetInfo({.timeUTC = "2024-03-05T09:07:00Z"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set time: exec: \"date\": executable file not found in $PATH");
}

// The state is asked with is-active, so it tells whether chrony runs now, not whether it starts at
// boot. Switching changes both: enable and disable act on the next boot, start and stop on the
// running service.
TEST(TimesyncTest, SwitchingEnablesThenStartsOrDisablesThenStops) {
  SimDevice dev;
  KRTProvider p;
  Chrony(dev, "disabled", "inactive");
  EXPECT_FALSE(p.IsAutoTimesync());
  ASSERT_TRUE(p.SetAutoTimesync(true));
  EXPECT_TRUE(p.IsAutoTimesync());
  // The first and last entries come from the two IsAutoTimesync calls around the switch;
  // SetAutoTimesync itself does not ask for the state.
  EXPECT_THAT(dev.Calls(), ElementsAre("systemctl is-active chrony", "systemctl enable chrony", "systemctl start chrony",
                                       "systemctl is-active chrony"));

  Chrony(dev, "enabled", "active");
  ASSERT_TRUE(p.SetAutoTimesync(false));
  EXPECT_FALSE(p.IsAutoTimesync());
  EXPECT_THAT(dev.Calls(),
              ElementsAre("systemctl disable chrony", "systemctl stop chrony", "systemctl is-active chrony"));
}

TEST(TimesyncTest, AFailingStepEndsTheSwitch) {
  SimDevice dev;
  KRTProvider p;
  Chrony(dev, "disabled", "inactive");
  // The fault covers only "enable chrony". The later disable gets past it and fails for its own
  // reason, the missing unit.
  dev.SetFault("systemctl", "enable chrony", {.status = 1, .output = "Failed to enable unit: Access denied\n"});
  Status st = p.SetAutoTimesync(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to enable chrony: Failed to enable unit: Access denied\n");
  EXPECT_THAT(dev.Calls(), ElementsAre("systemctl enable chrony"));  // never started
  EXPECT_FALSE(p.IsAutoTimesync());

  // The unit missing: systemctl's own refusal.
  dev.WriteFile("/platform/systemctl/units.json", "{}");
  st = p.SetAutoTimesync(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to disable chrony: Failed to disable unit: Unit file chrony.service does not exist.\n");
}

// A new device already answers with a good tracking line, so the first read is synchronised
// without any setup.
TEST(TimesyncTest, SynchronisedFromChronysTrackingLine) {
  SimDevice dev;
  KRTProvider p;
  Chrony(dev, "enabled", "active");
  TimesyncInfo info = p.GetTimesyncInfo();
  EXPECT_EQ(info.ToJson().dump(), R"({"autoTimesync":true,"autoTimesyncMethod":"NTP/NTS","synchronized":true})");
  EXPECT_THAT(dev.Calls(), ElementsAre("chronyc -c tracking", "systemctl is-active chrony"));

  dev.Set("chrony-tracking", "7F7F0101,,10,1710000000.1,0,0,0,0,0,0,0,0,0,Not synchronised");
  EXPECT_FALSE(p.GetTimesyncInfo().synchronized);

  // The tracking line set next would count as synchronised, so the false result shows that the
  // failure of chronyc decides.
  dev.SetFault("chronyc", "-c tracking", {.status = 1, .output = "506 Cannot talk to daemon\n"});
  dev.Set("chrony-tracking", "C0000201,ntp.example.org,3,1,0,0,0,0,0,0,0,0,64.0,Normal");
  EXPECT_FALSE(p.GetTimesyncInfo().synchronized);

  // Neither chronyc nor systemctl on the device.
  orvel::testutil::ScratchDir empty;
  orvel::testutil::ScopedEnv path("PATH", empty.path().c_str());
  // Missing tools are no error here: GetTimesyncInfo returns a plain record, and what cannot be
  // asked reads as false. The method is the same text in every case.
  EXPECT_EQ(p.GetTimesyncInfo().ToJson().dump(),
            R"({"autoTimesync":false,"autoTimesyncMethod":"NTP/NTS","synchronized":false})");
}

TEST(TimezonesTest, TheZoneTableBelowTheRoot) {
  SimDevice dev;
  auto missing = KRTProvider().GetTimezones();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read timezone info: open " + dev.Path("/usr/share/zoneinfo/zone.tab") +
                ": no such file or directory");

  dev.WriteFile("/usr/share/zoneinfo/zone.tab", "# comment\nJP\t+353916+1394441\tAsia/Tokyo\nshort\tline\n");
  auto zones = KRTProvider().GetTimezones();
  ASSERT_TRUE(zones);
  // The comment and the row with two columns give no entry and no error.
  ASSERT_EQ(zones->size(), 1u);
  EXPECT_EQ(zones->at(0).ToJson().dump(), R"({"name":"Asia/Tokyo","cca2":"JP","offset":"+0900"})");

  // The system's whole table: every entry loads.
  dev.WriteFile("/usr/share/zoneinfo/zone.tab", orvel::testutil::ReadFile("/usr/share/zoneinfo/zone.tab"));
  zones = KRTProvider().GetTimezones();
  ASSERT_TRUE(zones);
  // The table is copied from the machine that runs the test. Its length depends on the installed
  // zone data, hence a lower bound and not an exact count.
  EXPECT_GT(zones->size(), 300u);
}

// The stand-ins that stand for the machine's clock and zone tools.
struct Ran {
  // The exit code, or -1 if the tool could not start; `out` then holds the reason.
  int status;
  std::string out;
};
// Runs a tool by its bare name, which is looked up in PATH. Call it only while a SimDevice exists,
// or the machine's own date could be the one that runs.
Ran Tool(std::vector<std::string> argv) {
  auto p = Process::Start({.argv = std::move(argv)});
  if (!p) return {-1, p.error().message()};
  // Values in braces are evaluated from left to right, so the tool has ended before its output is
  // read.
  return {p->Wait().exit_code, p->out()};
}

TEST(ClockStandinsTest, NeverTouchTheMachine) {
  SimDevice dev;
  // Reading the time is the system's date, unlogged.
  Ran r = Tool({"date", "-u", "-d", "@0", "+%Y"});
  // "-u" keeps the year fixed: second 0 still falls in 1969 in zones west of UTC.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1970\n");
  EXPECT_THAT(dev.Calls(), IsEmpty());
  r = Tool({"date", "--set=1999-12-31T23:59:59Z"});
  EXPECT_EQ(r.status, 0) << r.out;
  // One second before 2000-01-01T00:00:00Z, which is 946684800. The long "--set=" form is caught
  // just like "-s".
  EXPECT_EQ(dev.ReadFile("/platform/date/set"), "946684799\n");
  r = Tool({"date", "-s", "not a time"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("invalid date"));

  // timedatectl reads options anywhere: what "--" keeps zones from doing.
  Link(dev, "/usr/share/zoneinfo/Europe/Berlin");
  r = Tool({"timedatectl", "set-timezone", "--help"});
  // Exit status 0 although no zone was set: a zone passed without "--" could look like a success.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("set-timezone ZONE"));
  EXPECT_EQ(Tool({"timedatectl", "set-timezone", "-H", "x"}).status, 1);
  // The last two exist in the zone directory but are no zones: "Asia" is a directory and
  // "zone.tab" a table.
  for (const char* zone : {"Nowhere/Zone", "../../../etc/passwd", "Asia", "zone.tab"}) {
    r = Tool({"timedatectl", "set-timezone", "--", zone});
    EXPECT_EQ(r.status, 1) << zone;
    EXPECT_EQ(r.out, "Failed to set time zone: Invalid or not installed time zone '" + std::string(zone) + "'\n");
  }
  EXPECT_EQ(LinkTarget(dev), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_EQ(Tool({"timedatectl", "set-timezone", "--", "America/New_York"}).status, 0);
  EXPECT_EQ(LinkTarget(dev), "/usr/share/zoneinfo/America/New_York");
}

}  // namespace
}  // namespace orvel::edge::osi::time
