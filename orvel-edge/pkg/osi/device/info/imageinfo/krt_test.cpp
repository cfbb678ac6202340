/*
 * Runs the plain and the kept image provider against simulated tools whose values and faults each
 * test sets on its own SimDevice. The device also records the commands run, and the tests use that
 * record to tell a fresh read from a kept one. The kept result belongs to the process and not to a
 * device, so it outlives the test that fills it.
 */
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::imageinfo {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;

TEST(ImageInfoTest, CombinesBothToolsAndNeverTakesTheBiosVersion) {
  SimDevice dev;
  dev.Set("krt-version", "KRT3 9.9");
  dev.Set("bootloader-version", "boot-7");
  dev.Set("bios-version", "bios-from-ov-ver");  // printed by ov-ver, not taken
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  nlohmann::ordered_json j = ToJson(*info);
  EXPECT_EQ(j["krtVersion"], "KRT3 9.9");
  EXPECT_EQ(j["bootloaderVersion"], "boot-7");
  EXPECT_TRUE(j["biosVersion"].is_null());
  // ordered_json keeps the order of insertion, so this checks the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("imageVersion", "optionCode", "krtVersion", "buildDate", "bootloaderVersion",
                                "biosVersion"));
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-ver -A -J", "ov-boot-mgmt info ver -J"));
}

TEST(ImageInfoTest, EmptyBootManagerRecordGivesAnEmptyVersion) {
  SimDevice dev;
  // The record parses although "version" is missing: the field stays an empty text. GetInfo still
  // assigns it, so the optional holds "" and the JSON shows "" and not null.
  dev.SetFault("ov-boot-mgmt", "info", {.output = "{}"});
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->bootloaderVersion.has_value());
  EXPECT_EQ(*info->bootloaderVersion, "");
  EXPECT_EQ(ToJson(*info)["bootloaderVersion"], "");
}

TEST(ImageInfoTest, EitherToolFailingFailsTheCall) {
  struct Case {
    std::string tool, key;
    SimDevice::Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {"ov-ver", "-A", {.status = 1, .output = "no image\n"}, "failed to execute command [ov-ver -A -J]: exit status 1"},
      {"ov-ver", "-A", {.output = R"({"krtVersion": 3})"},
       "failed to unmarshal JSON: json: cannot read a number into field OvVerInfo.krtVersion (a text)"},
      // The versions were read, and still no record without the boot loader's.
      {"ov-boot-mgmt", "info", {.status = 3}, "failed to execute command [ov-boot-mgmt info ver -J]: exit status 3"},
  };
  for (const Case& c : cases) {
    // A new device for each case, so that one case's fault cannot reach the next.
    SimDevice dev;
    dev.SetFault(c.tool, c.key, c.fault);
    auto info = KRTProvider().GetInfo();
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
  }
}

// The only test of the process's kept record.
TEST(ImageInfoTest, TheKeptRecordIsReadOnceAfterASuccessAndAgainAfterAnUpgrade) {
  // The first read below must find nothing kept, so no earlier code in the same process may have
  // filled the record.
  SimDevice dev;
  dev.SetFault("ov-boot-mgmt", "info", {.status = 3});
  EXPECT_FALSE(KeptKRTProvider().GetInfo()) << "a failure is not kept";
  // With the fault gone the next read can succeed, which it could not if the failure had been
  // kept.
  std::filesystem::remove_all(dev.Path("/platform/ov-boot-mgmt/fault"));
  dev.Set("krt-version", "KRT3 1.0");
  auto first = KeptKRTProvider().GetInfo();
  ASSERT_TRUE(first) << first.error().message();
  dev.Set("krt-version", "KRT3 2.0");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KeptKRTProvider().GetInfo().value_or(Info{}).krtVersion, "KRT3 1.0");
  // One run belongs to the failed read, where ov-ver had succeeded before the boot manager failed,
  // and one to the first good read. The three reads in the loop add none.
  EXPECT_EQ(dev.Calls("ov-ver").size(), 2u);

  ForgetKeptImage();
  EXPECT_EQ(KeptKRTProvider().GetInfo().value_or(Info{}).krtVersion, "KRT3 2.0");
  EXPECT_EQ(dev.Calls("ov-ver").size(), 3u);
}

}  // namespace
}  // namespace orvel::edge::osi::imageinfo
