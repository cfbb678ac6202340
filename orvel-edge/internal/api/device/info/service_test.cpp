// The information summary resource on a real socket, over the simulated device.
#include "orvel-edge/internal/api/device/info/service.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/osi/device/info/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::info {
namespace {

using platform::testutil::SimDevice;

TEST(SummaryResourceTest, WholeRecordOrTheFirstFailure) {
  SimDevice dev;
  testutil::TestBootstrap boot;
  Service svc(boot, std::make_shared<osi::info::KRTProvider>());
  ASSERT_TRUE(svc.Start());
  web::testutil::TestServer server(boot.router());

  // A failing image tool fails the whole summary, though the other parts were read; the
  // failure is not kept, so the next summary reads the tool again.
  dev.SetFault("ov-ver", "-A", {.status = 2, .output = "no image\n"});
  EXPECT_EQ(server.Call("GET", "/api/v1/device/info"),
            std::pair(500, std::string(R"({"error":{"code":500,)"
                                       R"("message":"failed to execute command [ov-ver -A -J]: exit status 2"}})")));
  std::filesystem::remove_all(dev.Path("/platform/ov-ver/fault"));

  auto [status, body] = server.Call("GET", "/api/v1/device/info");
  ASSERT_EQ(status, 200) << body;
  auto data = nlohmann::json::parse(body)["data"];
  EXPECT_EQ(data["deviceInfo"]["serialNumber"], "TQX3A2410017");
  EXPECT_EQ(data["imageInfo"]["imageVersion"], "KRT3_ME220_LX_1.4.0_Build_24030509");
  EXPECT_EQ(data["memory"]["unit"], "MB");
  EXPECT_TRUE(data["hostname"]["name"].is_string());
}

}  // namespace
}  // namespace orvel::edge::api::info
