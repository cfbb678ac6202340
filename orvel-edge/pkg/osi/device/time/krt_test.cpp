#include "orvel-edge/pkg/osi/device/time/krt.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::time {
namespace {

using platform::testutil::SimDevice;
using ::testing::MatchesRegex;

void Link(const SimDevice& dev, const std::string& target) {
  std::filesystem::create_directories(dev.Path("/etc"));
  ASSERT_EQ(::symlink(target.c_str(), dev.Path("/etc/localtime").c_str()), 0);
}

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
    SimDevice dev;
    if (c.link) Link(dev, *c.link);
    if (c.timezone_file) dev.WriteFile("/etc/timezone", *c.timezone_file);
    auto info = KRTProvider().GetInfo();
    ASSERT_TRUE(info) << c.zone << ": " << info.error().message();
    EXPECT_EQ(info->timezone, c.zone);
    EXPECT_THAT(info->timeUTC, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
    EXPECT_THAT(info->timeLocal, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})" + c.local_suffix)) << c.zone;
  }
}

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
      {"../../etc/passwd", "failed to load timezone location '../../etc/passwd': unknown time zone ../../etc/passwd"},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    if (c.timezone_file) dev.WriteFile("/etc/timezone", *c.timezone_file);
    auto info = KRTProvider().GetInfo();
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
  }
}

TEST(TimeInfoTest, FilesAreReadAnewOnEveryCall) {
  SimDevice dev;
  dev.WriteFile("/etc/timezone", "Asia/Tokyo\n");
  ASSERT_EQ(KRTProvider().GetInfo()->timezone, "Asia/Tokyo");
  dev.WriteFile("/etc/timezone", "Europe/Paris\n");
  ASSERT_EQ(KRTProvider().GetInfo()->timezone, "Europe/Paris");
}

}  // namespace
}  // namespace orvel::edge::osi::time
