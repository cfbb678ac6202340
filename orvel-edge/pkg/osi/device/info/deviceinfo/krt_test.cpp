/*
 * Runs the providers against a simulated device whose tools can be given values or faults. The
 * cases check the finished record, the exact error texts and the recorded tool calls, which show
 * where a failing read stopped. Fresh reads use a new simulated device per case, while the kept
 * identity outlives its device and so depends on what ran earlier in the process.
 */
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::deviceinfo {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DeviceInfoTest, ReadsTheSimulatedDevice) {
  SimDevice dev;
  dev.Set("serial-number", "SN-0042");
  dev.Set("secure-boot", "ENABLED");
  dev.Set("model-name", "KRT3-X1");
  auto info = KRT3Provider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  // Comparing the dumped text also pins the member order, and "ENABLED" set above must come out in
  // lower case.
  EXPECT_EQ(ToJson(*info).dump(),
            R"({"serialNumber":"SN-0042","productSeries":"KRT3-ME200 Series","modelName":"KRT3-X1",)"
            R"("secureBoot":"enabled"})");
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt deviceinfo --json", "ov-ver -s", "ov-ver -m -f"));
}

TEST(DeviceInfoTest, ShapesTheVersionToolsOutput) {
  struct Case {
    std::string series_out, model_out, series, model;
  };
  const Case cases[] = {
      {"Series A\n\n\n", "M100 with more words\n", "Series A", "M100"},
      {"Series B\r\n", "\t M200\n", "Series B\r", "M200"},
      {"", "   \n\n", "", "   "},  // no word at all: the blanks themselves
  };
  for (const Case& c : cases) {
    // A device per case, so no fault or recorded call carries over into the next.
    SimDevice dev;
    dev.SetFault("ov-ver", "-s", {.output = c.series_out});
    dev.SetFault("ov-ver", "-m -f", {.output = c.model_out});
    // The interface manager's own model name never reaches the record.
    dev.Set("model-name", "FROM-INTERFACE-MANAGER");
    auto info = KRT3Provider().GetInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->productSeries, c.series);
    EXPECT_EQ(info->modelName, c.model);
  }
}

// The call count proves the early return: a fault in "ov-ver -s" leaves two calls, so "ov-ver -m
// -f" was not started.
TEST(DeviceInfoTest, FirstFailingStepEndsTheCall) {
  struct Case {
    std::string tool, key;
    SimDevice::Fault fault;
    std::string error;
    size_t calls;
  };
  const Case cases[] = {
      {"ov-interface-mgmt", "deviceinfo", {.status = 1, .output = "no device\n"},
       "failed to execute command [ov-interface-mgmt deviceinfo --json]: exit status 1", 1},
      {"ov-interface-mgmt", "deviceinfo", {.output = "warning: low battery\n{}"},
       "failed to unmarshal JSON: invalid character 'w' looking for beginning of value", 1},
      {"ov-interface-mgmt", "deviceinfo", {.output = R"({"serialNumber": 7})"},
       "failed to unmarshal JSON: json: cannot read a number into field QUBTInterface.serialNumber (a text)",
       1},
      {"ov-ver", "-s", {.status = 2, .output = "100% broken\n"},
       "failed to get product series: exit status 2, log: 100% broken\n", 2},
      {"ov-ver", "-m", {.status = 4}, "failed to get model name: exit status 4, log: ", 3},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    dev.SetFault(c.tool, c.key, c.fault);
    auto info = KRT3Provider().GetInfo();
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
    EXPECT_EQ(dev.Calls().size(), c.calls) << c.error;
  }
}

// The first tool cannot be started, and its error comes through without a prefix from GetInfo.
TEST(DeviceInfoTest, MissingToolIsAnError) {
  SimDevice dev;
  ::setenv("PATH", "/nonexistent", 1);
  auto info = KRT3Provider().GetInfo();
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(), StartsWith("failed to execute command [ov-interface-mgmt deviceinfo --json]: "));
  EXPECT_THAT(info.error().message(), HasSubstr("executable file not found"));
}

// The only test of the process's kept identity.
TEST(DeviceInfoTest, TheKeptIdentityIsReadOnceAfterASuccess) {
  SimDevice dev;
  dev.Set("serial-number", "SN-1");
  dev.SetFault("ov-ver", "-s", {.status = 2});
  // Holds only while nothing has been kept in this process; an earlier success through
  // KeptKRT3Provider would be returned here.
  EXPECT_FALSE(KeptKRT3Provider().GetInfo()) << "a failure is not kept";
  // Clears the "ov-ver" fault so that the second read can succeed; the serial number set above
  // remains.
  std::filesystem::remove_all(dev.Path("/platform/ov-ver/fault"));
  // On failure value_or gives an empty serial number, so the check fails instead of reading a
  // missing value.
  ASSERT_EQ(KeptKRT3Provider().GetInfo().value_or(Info{}).serialNumber, "SN-1");
  // From here a fresh read would fail at its first tool, so the right serial number can only come
  // from the kept record.
  dev.SetFault("ov-interface-mgmt", "deviceinfo", {.status = 1});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KeptKRT3Provider().GetInfo().value_or(Info{}).serialNumber, "SN-1");
  EXPECT_EQ(dev.Calls().size(), 5u) << "a failed read of two calls, then one read of three";
}

}  // namespace
}  // namespace orvel::edge::osi::deviceinfo
