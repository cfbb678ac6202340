// The image information resource on a real socket, over the simulated device's tools.
#include "orvel-edge/internal/api/device/info/imageinfo/service.h"

#include <gtest/gtest.h>

#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::imageinfo {
namespace {

using platform::testutil::SimDevice;

// Takes the good answer from the simulated device as it comes, without writing any fixture file,
// then makes one tool fail. The device is declared first and so outlives the service and the
// server that use it.
TEST(ImageInfoResourceTest, AnswersTheRecordOrTheToolsError) {
  SimDevice dev;
  testutil::TestBootstrap boot;
  Service svc(boot, std::make_shared<osi::imageinfo::KRTProvider>());
  ASSERT_TRUE(svc.Start());
  web::testutil::TestServer server(boot.router());

  // The whole body is compared as text, so key order counts, and a BIOS version that is not there
  // must appear as null and not be left out.
  EXPECT_EQ(server.Call("GET", "/api/v1/device/info/imageinfo"),
            std::pair(200, std::string(R"({"data":{"imageVersion":"KRT3_ME220_LX_1.4.0_Build_24030509",)"
                                       R"("optionCode":"LX","krtVersion":"KRT3 1.4.0","buildDate":"24030509",)"
                                       R"("bootloaderVersion":"2023.04-krt3-1.2.0","biosVersion":null}})")));

  // The versions were read; still no record without the boot loader's.
  dev.SetFault("ov-boot-mgmt", "info", {.status = 3, .output = "100% gone\n"});
  // The message names the command line and its exit status; the tool's own output, "100% gone", is
  // not in it.
  EXPECT_EQ(server.Call("GET", "/api/v1/device/info/imageinfo"),
            std::pair(500, std::string(R"({"error":{"code":500,"message":)"
                                       R"("failed to execute command [ov-boot-mgmt info ver -J]: exit status 3"}})")));
}

}  // namespace
}  // namespace orvel::edge::api::imageinfo
