// The GPS position on a simulated device: the real ov-connect-mgmt on the simulated
// connection manager (its call log shows which GPS questions were asked) and a loopback
// gpsd stand-in.
#include "orvel-edge/pkg/osi/device/gps/krt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/osi/device/gps/fake_gpsd.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::osi::gps {
namespace {

using nlohmann::json;
using orvel::testutil::WaitFor;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDevice;
using testutil::FakeGpsd;
using ::testing::Contains;
using ::testing::Not;

// The complete answer when GPS is not in use. Tests compare the dumped text, so the order of the
// members counts as well as their values.
const std::string kNotInUse = R"({"mode":"auto","autoSync":false,"latitude":null,"longitude":null})";

class GpsProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrb_.State();
    monitor_->Start();  // as the component does when it starts
  }

  // The modem's GPS as the connection manager has it.
  void ModemGps(bool capable, bool enabled) const {
    zrb_.Edit([&](json& st) {
      for (json& i : st["interfaces"]) {
        // Replaces the modem's whole gps object; interfaces of other types stay as they are.
        if (i["deviceType"] == "Modem") i["modem"]["gps"] = {{"capable", capable}, {"enabled", enabled}};
      }
    });
    zrb_.ClearCalls();
  }
  // Folds success and failure into one string, so a test can compare either with a single
  // expectation.
  std::string Get(const Provider& p) const {
    auto info = p.GetInfo();
    return info ? info->ToJson().dump() : "error: " + info.error().message();
  }

  SimDevice dev_;
  SimConnectionManager zrb_{dev_};
  FakeGpsd gpsd_;
  // The order of these members matters: monitor_ needs the port of gpsd_, and provider_ needs
  // monitor_. Destruction runs in reverse, so the monitor thread is joined while gpsd_ still
  // exists.
  std::shared_ptr<Monitor> monitor_ = std::make_shared<Monitor>(gpsd_.port());
  KRT3Provider provider_{monitor_};
};

TEST_F(GpsProviderTest, WithoutAModemNoGpsQuestionIsAsked) {
  zrb_.Edit([](json& st) {
    json kept = json::array();
    for (const json& i : st["interfaces"]) {
      if (i["deviceType"] != "Modem") kept.push_back(i);
    }
    st["interfaces"] = kept;
  });
  // Cleared after the edit, so the two absence checks below speak only of the one request that
  // follows.
  zrb_.ClearCalls();
  EXPECT_EQ(Get(provider_), kNotInUse);
  EXPECT_THAT(zrb_.Functions(), Not(Contains("zrb_gps_get_capability")));
  EXPECT_THAT(zrb_.Functions(), Not(Contains("zrb_gps_get_state")));
}

TEST_F(GpsProviderTest, OnlyASupportedEnabledReceiverWithGpsdIsInUse) {
  // Capable but switched off: only the state question can tell, so it must appear in the call log.
  ModemGps(true, false);
  EXPECT_EQ(Get(provider_), kNotInUse);
  EXPECT_THAT(zrb_.Functions(), Contains("zrb_gps_get_state"));
  ModemGps(false, false);
  EXPECT_EQ(Get(provider_), kNotInUse);

  ModemGps(true, true);
  // Start returns before the connection exists, so the test waits for the watcher before it relies
  // on the stream.
  ASSERT_TRUE(WaitFor([&] { return gpsd_.watchers() == 1; }));
  // In use but with no report yet: the monitor's position is still 0, 0, which reads as null.
  EXPECT_EQ(Get(provider_), R"({"mode":"auto","autoSync":true,"latitude":null,"longitude":null})");
  gpsd_.Send(R"({"class":"TPV","mode":3,"lat":25.0339,"lon":121.5645})");
  ASSERT_TRUE(WaitFor([&] { return monitor_->LastReport().latitude != 0; }));
  EXPECT_EQ(Get(provider_), R"({"mode":"auto","autoSync":true,"latitude":25.0339,"longitude":121.5645})");

  // A coordinate of exactly 0 reads as no position.
  gpsd_.Send(R"({"class":"TPV","mode":3,"lat":0,"lon":121.5645})");
  // Only the latitude drops to 0 while the longitude stays 121.5645, yet both come out null: one
  // zero voids the pair.
  ASSERT_TRUE(WaitFor([&] { return monitor_->LastReport().latitude == 0; }));
  EXPECT_EQ(Get(provider_), R"({"mode":"auto","autoSync":true,"latitude":null,"longitude":null})");
  EXPECT_EQ(gpsd_.max_watchers(), 1);
}

TEST_F(GpsProviderTest, GpsdGoneIsNoErrorAndTheNextRequestReconnects) {
  ModemGps(true, true);
  ASSERT_TRUE(WaitFor([&] { return gpsd_.watchers() == 1; }));
  gpsd_.Send(R"({"class":"TPV","lat":1.5,"lon":2.5})");
  ASSERT_TRUE(WaitFor([&] { return monitor_->LastReport().latitude != 0; }));

  gpsd_.Drop(/*listen=*/false);
  // The monitor clears its report before it stops counting as running, so the 1.5, 2.5 position is
  // gone once this wait ends.
  ASSERT_TRUE(WaitFor([&] { return !monitor_->Running(); }));
  EXPECT_EQ(Get(provider_), kNotInUse);

  // gpsd back: requests see it at once, without a position until a monitor (started by
  // a request) has one.
  gpsd_.Relisten();
  ASSERT_TRUE(WaitFor([&] { return Get(provider_) == R"({"mode":"auto","autoSync":true,"latitude":null,"longitude":null})"; }));
  // The call is made only for its side effect of starting a monitor. It is repeated because a
  // start does nothing while an earlier monitor is still ending.
  ASSERT_TRUE(WaitFor([&] {
    (void)provider_.GetInfo();
    return gpsd_.watchers() == 1;
  }));
  gpsd_.Send(R"({"class":"TPV","lat":3.5,"lon":4.5})");
  EXPECT_TRUE(WaitFor([&] { return Get(provider_) == R"({"mode":"auto","autoSync":true,"latitude":3.5,"longitude":4.5})"; }));
}

TEST_F(GpsProviderTest, ConnectionManagerFailuresFailTheRequest) {
  zrb_.Edit([](json& st) { st["faults"]["zrb_interface_get_all_list"] = {{"code", 1}}; });
  // MatchesRegex must match the whole message, so the ".*" admits the text between the two known
  // parts. The brackets are escaped to be taken literally.
  EXPECT_THAT(Get(provider_), ::testing::MatchesRegex("error: failed to get cellular infos: fetch interfaces: .*"
                                                      "failed to execute command \\[ov-connect-mgmt ls --json\\]: "
                                                      "exit status 1"));

  // The fault set above is still in place, yet the answer is "boom": the function passed here
  // supplies the names instead of the connection manager.
  KRT3Provider failing(monitor_, [] { return Result<std::vector<std::string>>(Fail(Error::New("boom"))); });
  EXPECT_EQ(Get(failing), "error: failed to get cellular infos: boom");

  // A name that cannot be handed to the utility as an argument.
  zrb_.Edit([](json& st) { st["faults"] = json::object(); });
  // The faults are cleared first, so the failure can come only from the name, whose leading dash
  // would read as an option.
  KRT3Provider unknown(monitor_, [] { return Result<std::vector<std::string>>(std::vector<std::string>{"-H"}); });
  EXPECT_THAT(Get(unknown), ::testing::StartsWith("error: failed to fetch ZRB GPS capability: "));
}

}  // namespace
}  // namespace orvel::edge::osi::gps
