// The backup upload on a real socket against the system-management tool's stand-in (real
// files in the tool's own backup directory): the present backup's delete, which the
// upload runs itself, keeps a limit of its own.
#include "orvel-edge/internal/api/system/backup/service.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/tar/archive_testutil.h"
#include "common/testing/testing.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"
#include "orvel-edge/pkg/osi/system/system_manager/backup/krt.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::backup {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDevice;
using tar::testutil::ArchiveBuilder;

constexpr std::string_view kModel = "KRT3-ME220-LX";
constexpr std::string_view kBoundary = "orvel-backup-test-boundary-Qx7Wd";
constexpr std::string_view kDir = "/boot_device/p3/backup";  // the tool's own

class FixedDevice final : public osi::deviceinfo::Provider {
 public:
  Result<osi::deviceinfo::Info> GetInfo() const override {
    osi::deviceinfo::Info info;
    info.modelName = std::string(kModel);
    return info;
  }
};

class BackupUploadTest : public ::testing::Test {
 protected:
  BackupUploadTest() {
    dev_.WriteFile("/var/lib/orvel-edge/security/settings.json", R"({"fileVerificationMode": "none"})");
  }
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }

  // POST /upload of `archive` as the form's file: {status, body}.
  std::pair<int, json> Upload(const std::string& archive) {
    std::string body = "--" + std::string(kBoundary) +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup.tar\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       archive + "\r\n--" + std::string(kBoundary) + "--\r\n";
    HttpRequest req{.method = "POST", .url = "http://_/api/v1/system/backup/upload",
                    .headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                    .body = std::move(body), .timeout = 60s, .max_body_bytes = 0};
    auto r = server_.client().Do(req);
    if (!r) return {0, r.error().message()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::string InDir(std::string_view name) const { return std::string(kDir) + "/" + std::string(name); }

  SimDevice dev_;
  orvel::testutil::ScratchDir spool_{"backup-upload-spool"};
  task_manager::TaskQueue queue_{{.capacity = 0, .cleaner_period = 10ms}};
  testutil::TestBootstrap boot_;
  // The delete's limit, short here (the daemon's is a task's time-out), yet ample for a
  // delete that does not hang, on however busy a machine.
  Service svc_{
      boot_,
      Service::Providers{.backup = std::make_shared<osi::backup::KRTProvider>(osi::backup::PartitionBackend(), 5s),
                         .device = std::make_shared<FixedDevice>(),
                         .image = std::make_shared<osi::imageinfo::KRTProvider>()},
      queue_, spool_.path()};
  web::testutil::TestServer server_{boot_.router()};
};

// A delete that hangs is killed, whole, at its limit, and fails as a failing delete
// does: only logged, and the archive is extracted all the same; its place among the
// platform tools comes back. (Without the limit the upload would wait for it, and the
// delete would have removed the old archive.)
TEST_F(BackupUploadTest, AHungDeleteOfThePresentBackupEndsAtItsLimitAndGivesItsPlaceBack) {
  dev_.WriteFile(InDir("backup.tar"), "the old backup");
  dev_.WriteFile(InDir("info"), "MODEL_NAME=" + std::string(kModel) + "\nTYPE=hot\n");
  dev_.SetFault("ov-system-mgmt", "backup delete", {.delay = 30});
  const std::string archive = ArchiveBuilder(true)
                                  .File("info", "MODEL_NAME=" + std::string(kModel) + "\nTYPE=cold\n")
                                  .File("backup.tar.gz", "the new backup")
                                  .Finish();

  auto [status, body] = Upload(archive);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"]["backupDir"], kDir) << body;
  EXPECT_EQ(cmdutils::ToolPlaces().running(), 0u);
  EXPECT_THAT(dev_.Calls("ov-system-mgmt"), ::testing::Contains("ov-system-mgmt backup delete -y"));
  EXPECT_EQ(dev_.ReadFile(InDir("backup.tar.gz")), "the new backup");
  EXPECT_EQ(dev_.ReadFile(InDir("info")), "MODEL_NAME=" + std::string(kModel) + "\nTYPE=cold\n");
  // The delete was killed before it removed anything.
  EXPECT_EQ(dev_.ReadFile(InDir("backup.tar")), "the old backup");

  // Without the fault the next upload's delete runs to its end.
  std::filesystem::remove_all(dev_.Path("/platform/ov-system-mgmt/fault"));
  std::tie(status, body) = Upload(archive);
  EXPECT_EQ(status, 200) << body;
  EXPECT_FALSE(std::filesystem::exists(dev_.Path(InDir("backup.tar"))));
}

}  // namespace
}  // namespace orvel::edge::api::backup
