// The memory resources on a real socket, over fixture memory figures.
#include "orvel-edge/internal/api/device/info/memory/service.h"

#include <gtest/gtest.h>

#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/osi/device/info/memory/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::memory {
namespace {

using platform::testutil::SimDevice;

// Covers both routes in one pass: first with known figures, then with their source file gone.
TEST(MemoryResourceTest, RecordUsageAndFailure) {
  SimDevice dev;
  testutil::TestBootstrap boot;
  Service svc(boot, std::make_shared<osi::memory::KRTProvider>());
  ASSERT_TRUE(svc.Start());
  web::testutil::TestServer server(boot.router());

  // Sizes are divided by 1024 to give MB: 2097152 kB is 2048. Used memory is the total less the
  // available part, 2048 - 1536 = 512, and 512 / 2048 is 25 percent. Had it been reckoned from
  // MemFree, 1024 would be used and the answer 50.
  dev.WriteFile("/proc/meminfo", "MemTotal: 2097152 kB\nMemFree: 1048576 kB\nMemAvailable: 1572864 kB\n"
                                 "Buffers: 0 kB\nCached: 524288 kB\nSReclaimable: 0 kB\n");
  EXPECT_EQ(server.Call("GET", "/api/v1/device/info/memory"),
            std::pair(200, std::string(R"({"data":{"total":2048,"used":512,"available":1536,"unused":1536,)"
                                       R"("buffers":0,"cached":512,"free":1024,"unit":"MB",)"
                                       R"("usage":{"percent":25}}})")));
  EXPECT_EQ(server.Call("GET", "/api/v1/device/info/memory/usage"),
            std::pair(200, std::string(R"({"data":{"percent":25}})")));

  // Both routes have just answered from this file, so the failures below also show that no earlier
  // reading is kept and served again.
  std::filesystem::remove(dev.Path("/proc/meminfo"));
  const std::string refusal = R"({"error":{"code":500,"message":"open /proc/meminfo: no such file or directory"}})";
  EXPECT_EQ(server.Call("GET", "/api/v1/device/info/memory"), std::pair(500, refusal));
  EXPECT_EQ(server.Call("GET", "/api/v1/device/info/memory/usage"), std::pair(500, refusal));
}

}  // namespace
}  // namespace orvel::edge::api::memory
