/*
 * Checks the pure helpers of the time back-end with tables of inputs and expected results, then
 * the JSON forms of the records it hands out. Zones are loaded from the time-zone database of the
 * machine that runs the tests, so that database must hold the real zones named here. Offsets are
 * asked for at two fixed instants, one in January and one in July, so that summer time shows and
 * no result depends on the day of the run. Apart from these two constants the tests share no data.
 */
#include "orvel-edge/pkg/osi/device/time/krt_mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::edge::osi::time {
namespace {

using namespace std::chrono;

// 2024-07-01T00:00:00Z: summer time in both hemispheres' northern half.
constexpr sys_seconds kJuly{seconds(1719792000)};
// 2024-01-15T00:00:00Z.
constexpr sys_seconds kJanuary{seconds(1705276800)};

// Refused names fall into two wordings. A leading "/" or a ".." segment gives "invalid location
// name", even where the path would end at a real zone, as "Asia/../Asia/Tokyo" does. A doubled or
// trailing "/", a blank, a line feed or a segment beginning with "-" gives "unknown time zone",
// the same as a well-formed name that the database lacks.
TEST(ZoneNameTest, OnlyLoadableZoneNamesPass) {
  struct Case {
    std::string name;
    std::string error;  // "" when the zone loads
  } cases[] = {
      {"Asia/Tokyo", ""},
      {"America/Argentina/Buenos_Aires", ""},
      {"Etc/GMT+2", ""},
      {"Etc/GMT-14", ""},
      {"UTC", ""},
      {"EST5EDT", ""},
      {"Mars/Olympus_Mons", "failed to load timezone location 'Mars/Olympus_Mons': unknown time zone Mars/Olympus_Mons"},
      // Options of the tools that set the zone, paths and blanks never reach them; only
      // a name leading out of the zone database is worded as invalid.
      {"--help", "failed to load timezone location '--help': unknown time zone --help"},
      {"-H x", "failed to load timezone location '-H x': unknown time zone -H x"},
      {"Asia/-Tokyo", "failed to load timezone location 'Asia/-Tokyo': unknown time zone Asia/-Tokyo"},
      {"../x", "failed to load timezone location '../x': time: invalid location name"},
      {"Asia/../Asia/Tokyo", "failed to load timezone location 'Asia/../Asia/Tokyo': time: invalid location name"},
      {"/Asia/Tokyo", "failed to load timezone location '/Asia/Tokyo': time: invalid location name"},
      {"Asia//Tokyo", "failed to load timezone location 'Asia//Tokyo': unknown time zone Asia//Tokyo"},
      {"Asia/Tokyo/", "failed to load timezone location 'Asia/Tokyo/': unknown time zone Asia/Tokyo/"},
      {"Asia/Tokyo\n", "failed to load timezone location 'Asia/Tokyo\n': unknown time zone Asia/Tokyo\n"},
      {"Asia/To kyo", "failed to load timezone location 'Asia/To kyo': unknown time zone Asia/To kyo"},
      {std::string("Asia/Tokyo\0x", 12), "failed to load timezone location '" + std::string("Asia/Tokyo\0x", 12) +
                                             "': unknown time zone " + std::string("Asia/Tokyo\0x", 12)},
  };
  // The last row passes its length, 12, because the name holds a zero byte after the ten
  // characters of "Asia/Tokyo". Built from the bare literal, the string would end there and be a
  // zone that loads.
  for (const Case& c : cases) {
    Status st = CheckTimezone(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      // Checked only for names that load. A refused name may still have the right form:
      // "Mars/Olympus_Mons" does, and fails only because no such zone exists.
      EXPECT_TRUE(IsZoneName(c.name)) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Hours and minutes are both taken from the size of the offset, with the sign in front: St. John's
// in January is -12600 seconds, 3 hours and 30 minutes, so "-0330". Rounding the hours downwards
// would give -4 instead. The "Etc" names count the other way round, so "Etc/GMT+2" lies two hours
// behind UTC and reads "-0200".
TEST(ZoneOffsetTest, OffsetsFollowTheDateAndReadAsSignHoursMinutes) {
  struct Case {
    std::string zone;
    sys_seconds at;
    std::string offset;
  } cases[] = {
      {"Asia/Tokyo", kJuly, "+0900"},       {"Asia/Kolkata", kJuly, "+0530"},
      {"America/St_Johns", kJanuary, "-0330"}, {"America/St_Johns", kJuly, "-0230"},
      {"Europe/Berlin", kJanuary, "+0100"}, {"Europe/Berlin", kJuly, "+0200"},
      {"UTC", kJuly, "+0000"},              {"Etc/GMT+2", kJuly, "-0200"},
  };
  for (const Case& c : cases) {
    auto offset = ZoneOffset(c.zone, c.at);
    ASSERT_TRUE(offset) << c.zone;
    EXPECT_EQ(OffsetText(*offset), c.offset) << c.zone;
  }
}

// A bad row costs only itself: the rows after it are still read. The row for "IN" has blanks
// before the code and blanks and a carriage return after the zone; left in place, they would
// become part of the code and of a zone name that cannot load.
TEST(ZoneTableTest, EntriesInTheTablesOrderWithoutCommentsBlanksShortLinesOrUnknownZones) {
  const std::string table =
      "# tzdb timezone descriptions\n"
      "#\n"
      "#country-\n"
      "#code\tcoordinates\tTZ\tcomments\n"
      "JP\t+353916+1394441\tAsia/Tokyo\n"
      "\n"
      "   \n"
      "AR\t-3436-05827\tAmerica/Argentina/Buenos_Aires\tBuenos Aires (BA, CF)\n"
      "XX\t+0000+00000\n"                    // two columns
      "YY\n"                                 // one
      "ZZ\t+0000+00000\tMars/Olympus_Mons\n"  // a zone the database lacks
      "QQ\t+0000+00000\t../../etc/passwd\n"
      "  IN\t+2232+08822\tAsia/Kolkata  \r\n"  // trimmed
      "DE\t+5230+01322\tEurope/Berlin";       // no final line feed
  std::vector<std::string> got;
  // Joining the three fields lets one comparison check the content, the order and the number of
  // entries. The July instant matters for Berlin, which would read "+0100" in January.
  for (const ZoneEntity& z : ParseZoneTable(table, kJuly)) got.push_back(z.cca2 + " " + z.name + " " + z.offset);
  EXPECT_THAT(got, ::testing::ElementsAre("JP Asia/Tokyo +0900", "AR America/Argentina/Buenos_Aires -0300",
                                          "IN Asia/Kolkata +0530", "DE Europe/Berlin +0200"));

  EXPECT_TRUE(ParseZoneTable("", kJuly).empty());
  EXPECT_TRUE(ParseZoneTable("# only comments\n\n", kJuly).empty());
}

// The count of fields and the second field decide, not what the other fields say:
// "a,b,c,d,e,f,g,h" passes with eight fields and "b" as its reference, while the same line without
// "h" fails. A line that does not qualify is passed over, so an empty reference on the first line
// does not hide a good second line.
TEST(TrackingTest, SynchronisedWhenALineNamesItsReference) {
  const std::string synced = "C0000201,ntp.example.org,3,1710000000.1,-0.00001,0.000001,0.00001,-12.3,0.01,0.1,"
                             "0.01,0.001,64.0,Normal\n";
  struct Case {
    std::string output;
    bool synchronized;
  } cases[] = {
      {synced, true},
      {"\n\n" + synced, true},
      {"7F7F0101,,10,1710000000.1,0,0,0,0,0,0,0,0,0,Normal\n", false},  // no reference
      {"a,b,c,d,e,f,g\n", false},                                        // seven fields
      {"a,b,c,d,e,f,g,h\n", true},                                       // eight
      {"7F7F0101,,10,1,0,0,0,0\nC0000201,192.0.2.1,3,1,0,0,0,0\n", true},  // the second line
      {"506 Cannot talk to daemon\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSynchronized(c.output), c.synchronized) << c.output;
}

// The whole text must match, so a blank at either end fails, and so do a year of two digits and a
// signed year. Days are checked against their month and year: 29 February passes in 2024 and fails
// in 2023. "-s" and "now" mean something to the date tool, but they are not times in this form.
TEST(RFC3339Test, Forms) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"2024-03-05T09:07:00Z", true},
      {"2024-03-05T09:07:00+09:00", true},
      {"2024-03-05T09:07:00-03:30", true},
      {"2024-03-05T09:07:00.5Z", true},
      {"2024-03-05T09:07:00.123456789+01:00", true},
      {"2024-02-29T23:59:59Z", true},   // leap year
      {"0000-01-01T00:00:00Z", true},
      {"2024-03-05 09:07:00Z", false},  // a blank instead of "T"
      {"2024-03-05t09:07:00Z", false},
      {"2024-03-05T09:07:00", false},   // no zone
      {"2024-03-05T09:07:00z", false},
      {"2024-03-05T09:07Z", false},     // no seconds
      {"2024-03-05T09:07:00.Z", false},  // an empty fraction
      {"2024-03-05T09:07:00.1234567890123Z", true},  // finer than nanoseconds
      {"2024-03-05T09:07:00+0900", false},
      {"2024-03-05T09:07:00+9:00", false},
      {"2024-03-05T09:07:00+24:00", false},
      {"2024-03-05T09:07:00+09:60", false},
      {"2024-03-05T24:00:00Z", false},
      {"2024-03-05T09:60:00Z", false},
      {"2024-03-05T09:07:60Z", false},   // no leap second
      {"2023-02-29T09:07:00Z", false},   // not a leap year
      {"2024-04-31T09:07:00Z", false},
      {"2024-13-05T09:07:00Z", false},
      {"2024-00-05T09:07:00Z", false},
      {"2024-03-00T09:07:00Z", false},
      {"24-03-05T09:07:00Z", false},
      {"+2024-03-05T09:07:00Z", false},
      {"2024-03-05T09:07:00Z ", false},
      {" 2024-03-05T09:07:00Z", false},
      {"-s", false},
      {"now", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRFC3339(c.text), c.valid) << c.text;
}

TEST(RecordsTest, JsonFormsAndRequestReading) {
  // Whole dumps are compared, so a renamed member or a changed order of members fails here even if
  // each value is right.
  EXPECT_EQ(Info({.timeUTC = "a", .timeLocal = "b", .timezone = "c"}).ToJson().dump(),
            R"({"timeUTC":"a","timeLocal":"b","timezone":"c"})");
  EXPECT_EQ(ZoneEntity({.name = "Asia/Tokyo", .cca2 = "JP", .offset = "+0900"}).ToJson().dump(),
            R"({"name":"Asia/Tokyo","cca2":"JP","offset":"+0900"})");
  EXPECT_EQ(TimesyncInfo({.autoTimesync = true, .autoTimesyncMethod = "NTP/NTS", .synchronized = false}).ToJson().dump(),
            R"({"autoTimesync":true,"autoTimesyncMethod":"NTP/NTS","synchronized":false})");

  // "TIMEUTC" fills timeUTC because member names match in any case, and the unknown member "other"
  // is ignored instead of failing the read.
  auto info = Info::FromJson(nlohmann::json::parse(R"({"TIMEUTC":"t","timezone":"z","other":1})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->timeUTC, "t");
  EXPECT_EQ(info->timezone, "z");
  EXPECT_EQ(Info::FromJson(nlohmann::json::parse(R"({"timezone":5})")).error().message(),
            "json: cannot read a number into field Info.timezone (a text)");
  EXPECT_FALSE(Info::FromJson(nlohmann::json::parse("[]")));

  // A null member counts as absent and leaves the field at false. A text such as "on" is not
  // converted; it fails the read with the field named in the message.
  auto sync = TimesyncInfo::FromJson(nlohmann::json::parse(R"({"autoTimesync":null})"));
  ASSERT_TRUE(sync);
  EXPECT_FALSE(sync->autoTimesync);
  EXPECT_EQ(TimesyncInfo::FromJson(nlohmann::json::parse(R"({"autoTimesync":false})"))->autoTimesync, false);
  EXPECT_EQ(TimesyncInfo::FromJson(nlohmann::json::parse(R"({"autoTimesync":"on"})")).error().message(),
            "json: cannot read a text into field TimesyncInfo.autoTimesync (a true/false value)");
}

}  // namespace
}  // namespace orvel::edge::osi::time
