// The processor resources on a real socket, over fixture kernel files.
#include "orvel-edge/internal/api/device/info/cpu/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/osi/device/info/cpu/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::cpu {
namespace {

using platform::testutil::SimDevice;

// Runs the service over a simulated device with two processors and a busy meter of the test's own,
// so no reading is shared with the daemon's meter. The server is built with the fixture, before
// SetUp registers the routes on the same router.
class CpuResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_.WriteFile("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 1500.000\n\n"
                                    "processor\t: 1\nmodel name\t: Test CPU\ncpu MHz\t\t: 1500.000\n\n");
    // The fourth figure of a line is idle time: 1000 ticks for each processor, 2000 in the total
    // line. These files must exist before the meter below is built, since it takes its baseline
    // from them.
    dev_.WriteFile("/proc/stat",
                   "cpu  0 0 0 2000 0 0 0 0 0 0\ncpu0 0 0 0 1000 0 0 0 0 0 0\ncpu1 0 0 0 1000 0 0 0 0 0 0\n");
    meter_ = std::make_unique<sysstat::BusyMeter>();  // its baseline is the fixture's
    svc_ = std::make_unique<Service>(boot_, std::make_shared<osi::cpu::KRTProvider>(*meter_));
    ASSERT_TRUE(svc_->Start());
  }

  SimDevice dev_;
  testutil::TestBootstrap boot_;
  std::unique_ptr<sysstat::BusyMeter> meter_;
  std::unique_ptr<Service> svc_;
  web::testutil::TestServer server_{boot_.router()};
};

TEST_F(CpuResourceTest, RecordAndUsage) {
  // The file holds kHz and the answer whole MHz, cut and not rounded: 1199999 gives 1199.
  dev_.WriteFile(osi::cpu::kCurrentFrequencyPath, "1199999\n");
  // No tick since the baseline: 0, never the quotient of two zeros.
  EXPECT_EQ(server_.Call("GET", "/api/v1/device/info/cpu"),
            std::pair(200, std::string(R"({"data":{"maxFrequency":1500,"currentFrequency":1199,)"
                                       R"("numbersOfProcessors":2,"modelName":"Test CPU",)"
                                       R"("usage":{"percent":0,"perPercent":[0,0]}}})")));
  // Processor 0 busy for 500 of 1000 ticks, processor 1 idle.
  dev_.WriteFile("/proc/stat",
                 "cpu  500 0 0 3500 0 0 0 0 0 0\ncpu0 500 0 0 1500 0 0 0 0 0 0\ncpu1 0 0 0 2000 0 0 0 0 0 0\n");
  // The total line grew from 2000 to 4000 ticks, 500 of them busy: 500 / 2000 is 25 percent.
  // Processor 0 has 500 / 1000, which is 50.
  EXPECT_EQ(server_.Call("GET", "/api/v1/device/info/cpu/usage"),
            std::pair(200, std::string(R"({"data":{"percent":25,"perPercent":[50,0]}})")));
  // The next request measures only since this one.
  EXPECT_EQ(server_.Call("GET", "/api/v1/device/info/cpu/usage"),
            std::pair(200, std::string(R"({"data":{"percent":0,"perPercent":[0,0]}})")));
}

TEST_F(CpuResourceTest, FailuresAnswer500) {
  // One unreadable part fails the whole record; no answer without the frequency is given.
  dev_.WriteFile(osi::cpu::kCurrentFrequencyPath, "x\n");
  EXPECT_EQ(server_.Call("GET", "/api/v1/device/info/cpu"),
            std::pair(500, std::string(R"({"error":{"code":500,)"
                                       R"("message":"strconv.Atoi: parsing \"x\": invalid syntax"}})")));
  // The frequency file still holds "x", yet the error now names /proc/stat: the usage route does
  // not depend on the frequency.
  std::filesystem::remove(dev_.Path("/proc/stat"));
  auto [status, body] = server_.Call("GET", "/api/v1/device/info/cpu/usage");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(nlohmann::json::parse(body)["error"]["message"],
            "open /proc/stat: no such file or directory");
}

}  // namespace
}  // namespace orvel::edge::api::cpu
