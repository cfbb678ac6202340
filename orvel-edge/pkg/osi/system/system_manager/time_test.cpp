/*
 * Checks GetRFC3339Time with tables of inputs: times that must convert, each under its own TZ
 * setting, and texts that must fail with an exact message. LocalZone holds the zone for one case
 * and clears it afterwards.
 */
#include "orvel-edge/pkg/osi/system/system_manager/time.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace orvel::edge::osi::system_manager {
namespace {

// Sets TZ for its own lifetime. The setting is process-wide, so two of these must not overlap;
// tzset makes the C library take up each change.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(GetRFC3339TimeTest, ConvertsTheToolsUtcTimeToTheLocalZone) {
  struct Case {
    const char* tz;
    std::string in, out;
  };
  // The cases cover an offset of zero written as "Z", summer time, and shifts over midnight in
  // both directions, one of them back into the previous year.
  const Case cases[] = {
      {"UTC", "2024.03.05-09:07:00", "2024-03-05T09:07:00Z"},
      {"Europe/Berlin", "2024.03.05-09:07:00", "2024-03-05T10:07:00+01:00"},
      {"Europe/Berlin", "2024.07.01-23:30:59", "2024-07-02T01:30:59+02:00"},
      {"America/New_York", "2024.01.01-03:00:00", "2023-12-31T22:00:00-05:00"},
      {"UTC", "2024.02.29-9:07:00", "2024-02-29T09:07:00Z"},  // the hour may have one digit
  };
  for (const Case& c : cases) {
    // Must be alive during the conversion, which reads the zone at that moment.
    LocalZone zone(c.tz);
    auto t = GetRFC3339Time(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.out) << c.in << " in " << c.tz;
  }
}

TEST(GetRFC3339TimeTest, OtherFormsFailWithTheParsersMessage) {
  // No zone is set, since each of these texts is refused before any conversion to local time. They
  // cover a wrong separator, empty text, a one-digit month, values out of range and trailing text.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-03-05T09:07:00Z",
       R"(parsing time "2024-03-05T09:07:00Z" as "2006.01.02-15:04:05": cannot parse "-03-05T09:07:00Z" as ".")"},
      {"", R"(parsing time "" as "2006.01.02-15:04:05": cannot parse "" as "2006")"},
      {"2024.3.05-09:07:00", R"(parsing time "2024.3.05-09:07:00" as "2006.01.02-15:04:05": cannot parse "3.05-09:07:00" as "01")"},
      {"2024.13.05-09:07:00", R"(parsing time "2024.13.05-09:07:00": month out of range)"},
      {"2023.02.29-09:07:00", R"(parsing time "2023.02.29-09:07:00": day out of range)"},
      {"2024.03.05-24:00:00", R"(parsing time "2024.03.05-24:00:00": hour out of range)"},
      {"2024.03.05-09:07:00 UTC", R"(parsing time "2024.03.05-09:07:00 UTC": extra text: " UTC")"},
  };
  for (const auto& [in, message] : cases) {
    auto t = GetRFC3339Time(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error().message(), message);
  }
}

}  // namespace
}  // namespace orvel::edge::osi::system_manager
