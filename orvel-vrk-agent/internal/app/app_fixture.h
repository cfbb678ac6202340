// The app tests' device: one simulated device for the whole test process (its
// root stays put, as the daemon client resolves its socket once), with the
// daemon's socket served by a FakeDaemon made for each test, "/bin/systemctl"
// and "/sbin/sshd" below the root, and the agent log in a file of each test.
//
//   class MyTest : public AppTest {};
//   TEST_F(MyTest, X) { daemon_->Answer(200, R"({"data":{}})"); ... Log() ... }
//
// Test-only; tests of one process run one at a time.
#pragma once

#include <sys/stat.h>
#include <optional>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/recording_agent.h"
#include "orvel-vrk-agent/internal/helper/ssh.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::agent::app {

class AppTest : public ::testing::Test {
 protected:
  using SimDevice = platform::testutil::SimDevice;

  static SimDevice& Dev() {
    static SimDevice dev;
    return dev;
  }

  void SetUp() override {
    ::umask(022);
    ::signal(SIGPIPE, SIG_IGN);
    SimDevice& dev = Dev();
    // What a test may have left: calls, faults, unit states, the device's
    // files.
    for (const char* p : {"/platform/calls.log", "/platform/systemctl", "/etc", "/sbin", "/bin", "/sshd"}) {
      std::filesystem::remove_all(dev.Path(p));
    }
    dev.WriteFile(helper::kSystemctlPath, "#!/bin/sh\nexec '" + SimDevice::PlatformBin() + "/systemctl' \"$@\"\n");
    dev.WriteFile(helper::kSSHDPath,
                  "#!/bin/sh\ncat \"$ORVEL_ROOT/sshd/output\" 2>/dev/null\n"
                  "exit \"$(cat \"$ORVEL_ROOT/sshd/status\" 2>/dev/null || echo 0)\"\n");
    for (const char* p : {helper::kSystemctlPath, helper::kSSHDPath}) {
      std::filesystem::permissions(dev.Path(p), std::filesystem::perms(0755));
    }
    std::filesystem::create_directories(dev.Path("/etc/ssh/sshd_config.d"));
    daemon_ = std::make_unique<testutil::FakeDaemon>(dev.Path(requests::kSocketPath));
    log_file_.emplace(scratch_ / "agent.log");
  }
  void TearDown() override {
    daemon_.reset();
    log_file_.reset();
  }
  std::optional<log::LogToFile> log_file_;

  // A fresh daemon: no answers queued, no requests seen.
  void Restart() {
    daemon_.reset();  // first: its end removes the socket
    daemon_ = std::make_unique<testutil::FakeDaemon>(Dev().Path(requests::kSocketPath));
  }

  // A configuration manager over `settings` (a host is added).
  std::unique_ptr<config::GlobalConfigManager> LoadConfig(std::string_view settings = "") {
    orvel::testutil::WriteFile(scratch_ / "config/settings.yaml",
                               "vrkServer:\n  host: vrk.example.com\n" + std::string(settings));
    auto m = config::GlobalConfigManager::Load(scratch_ / "config");
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  std::string UserYaml() const { return orvel::testutil::ReadFile(scratch_ / "config/user.yaml"); }

  // "sshd -T" prints `output` and exits with `status`.
  void Sshd(std::string_view output, int status = 0) const {
    Dev().WriteFile("/sshd/output", output);
    Dev().WriteFile("/sshd/status", std::to_string(status));
  }
  void SshActive(std::string_view active) const {
    Dev().WriteFile("/platform/systemctl/units.json",
                    nlohmann::json{{"ssh.service", {{"enabled", "enabled"}, {"active", active}}},
                                   {"orvel-vrk-agent.service", {{"enabled", "enabled"}, {"active", "active"}}}}
                        .dump());
  }

  std::string Log() const { return orvel::testutil::ReadFile(scratch_ / "agent.log"); }

  orvel::testutil::ScratchDir scratch_{"orvel-app"};
  std::unique_ptr<testutil::FakeDaemon> daemon_;
  helper::RecordingAgent agent_;
};

}  // namespace orvel::agent::app
