// Reboot and upload-and-execute in the real daemon on the simulated device, with curl
// over the daemon's own socket and the daemon's own audit service: a script uploaded
// with verification mode "none" runs as a task to "completed" with its output in the
// task's log, and leaves no upload directory; a reboot runs the reboot stand-in (which
// must be what "reboot" resolves to) and is recorded as MA05. The allow-list and the
// online upgrade resources answer from the same boot.
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::HasSubstr;

class MaintenanceDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SimDevice::Which("reboot"), SimDevice::PlatformBin() + "/reboot");
    dev_.WriteFile("/var/lib/orvel-edge/security/settings.json", R"({"fileVerificationMode": "none"})");
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }

  // curl on the daemon's socket: {status, body}.
  std::pair<int, json> Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket",
                               dev_.Path("/run/orvel-edge/core.sock")});
    auto p = Process::Start({.argv = args, .output = Process::Output::kSeparate});
    EXPECT_TRUE(p);
    if (!p) return {};
    EXPECT_EQ(p->Wait({.deadline = Process::Clock::now() + 90s}).exit_code, 0) << p->err();
    const std::string& out = p->out();
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::atoi(out.c_str() + nl + 1), json::parse(out.substr(0, nl), nullptr, false)};
  }
  // The daemon's temporary roots, which lie in this test's TMPDIR.
  std::vector<std::filesystem::path> TempRoots() const {
    std::vector<std::filesystem::path> roots;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("orvel-edge-")) roots.push_back(e.path());
    }
    return roots;
  }
  // The one record of the catalogue's event `name` among those posted since the daemon
  // was ready (others, such as the boot's own, may come before or after it); null when
  // there is not exactly one.
  json NewAuditNamed(std::string_view name) {
    std::vector<json> found;
    for (json& a : daemon_->NewAudits()) {
      if (a.value("name", "") == name) found.push_back(std::move(a));
    }
    EXPECT_EQ(found.size(), 1u) << name;
    return found.size() == 1 ? found[0] : json();
  }
  // The daemon's upload directories.
  std::vector<std::string> UploadDirs() const {
    std::vector<std::string> out;
    for (const auto& root : TempRoots()) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(root / "system/general", ec)) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  orvel::testutil::ScratchDir tmp_{"orvel-e2e-tmp"};
  orvel::testutil::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};  // the daemon inherits it
  SimDevice dev_;
  std::optional<SimDaemon> daemon_;
};

TEST_F(MaintenanceDaemonTest, UploadedScriptRunsToCompletionAndLeavesNoDirectory) {
  const std::string script = dev_.Path("/hello.sh");
  dev_.WriteFile("/hello.sh", "#!/bin/sh\necho \"hello from $(basename \"$(pwd)\" | cut -c1-8)\"\n");
  auto [status, answer] = Curl({"-F", "file=@" + script, "http://_/api/v1/system/upload-and-execute?mode=file"});
  ASSERT_EQ(status, 202) << answer;
  EXPECT_EQ(answer["message"], "check the task manager for progress");
  EXPECT_EQ(answer["data"]["state"], "pending");
  EXPECT_EQ(answer["data"]["name"], "upload-and-execute");
  EXPECT_EQ(answer["data"]["triggeredBy"], "System");
  const std::string id = answer["data"]["id"];

  json task;
  ASSERT_TRUE(orvel::testutil::WaitFor([&] {
    task = daemon_->Do("GET", "/api/v1/system/tasks/" + id).Json()["data"];
    return task["state"] != "pending" && task["state"] != "running";
  }, 60s)) << task;
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(task["metadata"]["log"], "hello from general-\n");
  // The daemon made its private temporary root at start, here.
  std::vector<std::filesystem::path> roots = TempRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::filesystem::status(roots[0]).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(roots[0] / "system/general"));
  EXPECT_TRUE(UploadDirs().empty());

  const json posted = NewAuditNamed("uploadAndExecution");
  EXPECT_EQ(posted["message"], "Upload and Execute file hello.sh") << posted;
  EXPECT_EQ(posted["source"], "System");
}

TEST_F(MaintenanceDaemonTest, RebootRunsTheStandInAndIsRecorded) {
  auto answer = daemon_->Do("POST", "/api/v1/system/reboot");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"message":"rebooting"})");
  EXPECT_THAT(dev_.Calls(), ::testing::Contains("reboot"));
  EXPECT_EQ(NewAuditNamed("deviceReboot")["message"], "Device reboot");
}

TEST_F(MaintenanceDaemonTest, AllowListAndOnlineUpgradeAreServed) {
  dev_.WriteFile("/etc/orvel/orvel-edge/services/services.list", "ssh\n");
  auto services = daemon_->Do("GET", "/api/v1/system/services");
  EXPECT_EQ(services.status, 200);
  EXPECT_EQ(services.Json(), json::parse(R"({"data":[{"name":"ssh","description":"OpenBSD Secure Shell server",
      "active":true,"enabled":true}],"count":1})"));
  auto packages = daemon_->Do("GET", "/api/v1/system/upgrade/online/upgradable-packages");
  EXPECT_EQ(packages.status, 200);
  EXPECT_EQ(packages.Json()["count"], 3) << packages.body;
}

}  // namespace
}  // namespace orvel::e2e
