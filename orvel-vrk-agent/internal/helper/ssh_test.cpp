// The SSH functions against the systemctl stand-in (at "/bin/systemctl" below
// the simulated device's root) and a configuration test that prints what the
// test gives it.
#include "orvel-vrk-agent/internal/helper/ssh.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "platform/testing/sim_device.h"

namespace orvel::agent::helper {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the SSH helper functions against a simulated device whose systemctl and sshd are small
// scripts below its root. A test sets the scene by writing the files those scripts read, calls a
// helper, then checks the returned value or error, the files left behind, the systemctl calls
// recorded and the agent's log. Device state, recorded calls and log text last for the whole test,
// so later expectations in a test also see what earlier steps produced.
class SSHTest : public ::testing::Test {
 protected:
  // The fixed umask keeps the mode of newly created files independent of the environment the tests
  // run in; the drop-in's mode is asserted later.
  void SetUp() override {
    ::umask(022);
    // "/bin/systemctl" runs the stand-in; "/sbin/sshd -T" prints sshd/output
    // and exits with sshd/status (both below the root).
    dev_.WriteFile(kSystemctlPath, "#!/bin/sh\nexec '" + SimDevice::PlatformBin() + "/systemctl' \"$@\"\n");
    // Any arguments other than a lone -T exit with 9, so a wrong invocation shows up as a failed
    // configuration test. Without the two files it prints nothing and exits with 0.
    dev_.WriteFile(kSSHDPath,
                   "#!/bin/sh\n"
                   "[ \"$*\" = -T ] || exit 9\n"
                   "cat \"$ORVEL_ROOT/sshd/output\" 2>/dev/null\n"
                   "exit \"$(cat \"$ORVEL_ROOT/sshd/status\" 2>/dev/null || "
                   "echo 0)\"\n");
    for (const char* p : {kSystemctlPath, kSSHDPath})
      std::filesystem::permissions(dev_.Path(p), std::filesystem::perms(0755));
    // SetSSHPort does not create this directory: once it is removed, the call fails on open.
    std::filesystem::create_directories(dev_.Path("/etc/ssh/sshd_config.d"));
    log_path_ = dev_.Path("/agent.log");
    log_file_.emplace(log_path_);
  }
  // Members are destroyed in reverse order, so without this reset the log would outlive dev_,
  // which is declared after it.
  void TearDown() override { log_file_.reset(); }
  std::optional<log::LogToFile> log_file_;

  // Both files are rewritten on each call, so a case never inherits the exit status of the one
  // before.
  void Sshd(std::string_view output, int status = 0) {
    dev_.WriteFile("/sshd/output", output);
    dev_.WriteFile("/sshd/status", std::to_string(status));
  }
  // Replaces the whole unit table, including any state that earlier enable or disable calls left
  // in it.
  void SshActive(std::string_view active) {
    dev_.WriteFile("/platform/systemctl/units.json",
                   nlohmann::json{{"ssh.service", {{"enabled", "enabled"}, {"active", active}}}}.dump());
  }
  std::string Log() const { return testutil::ReadFile(log_path_); }

  SimDevice dev_;
  std::string log_path_;
};

TEST_F(SSHTest, GetSSHConfigReadsTheFirstPortLine) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::optional<SSHConfig> want;  // nullopt: an error
    std::string error = "";
  };
  // Enabled says whether a port line was accepted, not whether the service runs. Of "port 2222"
  // and "port 22" the first wins, while exit status 255 discards even a valid "port 2222" and
  // gives 22 and false. A malformed number is an error instead of falling back to 22.
  const Case cases[] = {
      {"port line", "addressfamily any\nport 2222\nport 22\n", 0, SSHConfig{2222, true}},
      {"no port line", "addressfamily any\nlistenaddress 0.0.0.0:22\n", 0, SSHConfig{22, false}},
      {"word must be followed by one blank", "ports 1\nport\t7\n", 0, SSHConfig{22, false}},
      {"failing configuration test", "port 2222\n", 255, SSHConfig{22, false}},
      {"port that is no number", "port 22x\n", 0, std::nullopt, "strconv.Atoi: parsing \"22x\": invalid syntax"},
      {"port beyond 32 bits", "port 4294967296\n", 0, std::nullopt,
       "strconv.Atoi: parsing \"4294967296\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sshd(c.output, c.status);
    auto got = GetSSHConfig();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Port, c.want->Port);
      EXPECT_EQ(got->Enabled, c.want->Enabled);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_THAT(Log(), HasSubstr("failed to get ssh port: exit status 255, return 22 as default"));

  // An sshd that cannot be started counts like a failing configuration test: the default port, not
  // an error.
  std::filesystem::remove(dev_.Path(kSSHDPath));
  auto missing = GetSSHConfig();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Port, 22);
  EXPECT_FALSE(missing->Enabled);
}

TEST_F(SSHTest, SetSSHPortRestartsOnlyAnActiveService) {
  SshActive("inactive");
  ASSERT_TRUE(SetSSHPort(2222));
  const std::string dropin = dev_.Path(kSSHDropInFile);
  EXPECT_EQ(dev_.ReadFile(kSSHDropInFile), "Port 2222");
  struct stat st {};
  ASSERT_EQ(::stat(dropin.c_str(), &st), 0);
  // The umask 022 clears only write bits of group and others, which 0700 does not have, so the
  // result is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~022u);
  EXPECT_THAT(dev_.Calls("systemctl"), ElementsAre("systemctl is-active ssh.service"));

  // An existing file keeps its permissions and is replaced whole.
  ::chmod(dropin.c_str(), 0640);
  SshActive("active");
  ASSERT_TRUE(SetSSHPort(22));
  // The new text is shorter than the old: without truncation, writing "Port 22" over "Port 2222"
  // would leave "Port 2222".
  EXPECT_EQ(dev_.ReadFile(kSSHDropInFile), "Port 22");
  ASSERT_EQ(::stat(dropin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The recorded calls accumulate: the first is-active is from the inactive round, the other two
  // calls from this one.
  EXPECT_THAT(dev_.Calls("systemctl"), ElementsAre("systemctl is-active ssh.service", "systemctl is-active ssh.service",
                                                   "systemctl restart ssh.service"));
}

TEST_F(SSHTest, SetSSHPortFailures) {
  // A port the server could not use never reaches its configuration.
  for (int64_t port : {0LL, -1LL, 65536LL, 4294967296LL}) {
    auto st = SetSSHPort(port);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidSSHPort));
    EXPECT_EQ(st.error().message(), fmt::format("invalid ssh port {}: must be between 1 and 65535", port));
  }
  EXPECT_FALSE(std::filesystem::exists(dev_.Path(kSSHDropInFile)));
  // The refusal comes before systemctl is even asked whether the service is active.
  EXPECT_THAT(dev_.Calls(), IsEmpty());

  SshActive("active");
  dev_.SetFault("systemctl", "restart", {.status = 1});
  auto st = SetSSHPort(2200);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_THAT(Log(), HasSubstr("failed to restart ssh service: exit status 1"));

  // The restart fault is still set, so getting the open error shows that the file is written
  // before any restart.
  std::filesystem::remove_all(dev_.Path("/etc/ssh/sshd_config.d"));
  st = SetSSHPort(2200);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("orvel-vrk-agent.conf: no such file or directory"));
  EXPECT_THAT(Log(), HasSubstr("failed to set ssh port: open "));
}

TEST_F(SSHTest, EnableAndDisableTheService) {
  SshActive("active");
  ASSERT_TRUE(DisableSSHService());
  auto units = nlohmann::json::parse(dev_.ReadFile("/platform/systemctl/units.json"));
  EXPECT_EQ(units["ssh.service"]["active"], "inactive");
  EXPECT_EQ(units["ssh.service"]["enabled"], "disabled");
  ASSERT_TRUE(EnableSSHService());
  units = nlohmann::json::parse(dev_.ReadFile("/platform/systemctl/units.json"));
  EXPECT_EQ(units["ssh.service"]["active"], "active");
  // Exactly one command each way: unlike SetSSHPort, these do not query is-active first.
  EXPECT_THAT(dev_.Calls("systemctl"),
              ElementsAre("systemctl disable --now ssh.service", "systemctl enable --now ssh.service"));

  // Different exit statuses let each log line be matched to its own command.
  dev_.SetFault("systemctl", "enable", {.status = 1});
  dev_.SetFault("systemctl", "disable", {.status = 4});
  auto on = EnableSSHService();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "exit status 1");
  EXPECT_FALSE(DisableSSHService());
  EXPECT_THAT(Log(), HasSubstr("failed to enable ssh service: exit status 1"));
  EXPECT_THAT(Log(), HasSubstr("failed to disable ssh service: exit status 4"));
}

}  // namespace
}  // namespace orvel::agent::helper
