// A real OpenSSH server for the simulated device's tests, on a free port of 127.0.0.1,
// with a host key and one authorised client key made for the test: the device's
// "/sbin/sshd" (below ORVEL_ROOT) runs the real sshd on the device's own configuration,
// "/etc/ssh/sshd_config" below the root, which reads the drop-ins of
// "/etc/ssh/sshd_config.d" first (so a drop-in's port comes first in "sshd -T").
// sshd wants its privilege-separation directory "/run/sshd"; it runs in a mount
// namespace of its own with a fresh "/run", so the machine's own /run and its ssh
// service are never touched.
//
//   SimDevice dev;
//   SimSshd sshd(dev, scratch / "ssh");       // the configuration and "/sbin/sshd"
//   ASSERT_TRUE(sshd.Start()) << sshd.Log();  // serving (needs root)
//   ssh -p <sshd.port()> with sshd.ClientArgs() ... root@127.0.0.1
//
// Test-only; one thread at a time, within the life of its SimDevice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/unique_fd.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform::testutil {

class SimSshd {
 public:
  SimSshd(const SimDevice& dev, std::string dir) : dev_(dev), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    const std::string etc = dev_.Path("/etc/ssh");
    std::filesystem::create_directories(etc + "/sshd_config.d");
    ok_ = Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", etc + "/ssh_host_ed25519_key"}) &&
          Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "orvel-test", "-f", ClientKey()});
    std::filesystem::copy_file(ClientKey() + ".pub", dir_ + "/authorized_keys",
                               std::filesystem::copy_options::overwrite_existing);
    dev_.WriteFile("/etc/ssh/sshd_config",
                   "Include " + etc + "/sshd_config.d/*.conf\nPort " + std::to_string(port_) +
                       "\nListenAddress 127.0.0.1\nHostKey " + etc + "/ssh_host_ed25519_key\nAuthorizedKeysFile " +
                       dir_ +
                       "/authorized_keys\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                       "UsePAM no\nStrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n");
    dev_.WriteFile("/sbin/sshd",
                   "#!/bin/sh\nexec unshare -m sh -c '" + std::string(kPrivateRun) +
                       "exec /usr/sbin/sshd -f \"$0\" \"$@\"' \"$ORVEL_ROOT/etc/ssh/sshd_config\" \"$@\"\n");
    std::filesystem::permissions(dev_.Path("/sbin/sshd"), std::filesystem::perms(0755));
  }
  ~SimSshd() { Stop(); }
  SimSshd(const SimSshd&) = delete;
  SimSshd& operator=(const SimSshd&) = delete;

  // Starts the server in the foreground of its own process and waits until it accepts.
  bool Start() {
    if (!ok_) return false;
    auto p = Process::Start(
        {.argv = {dev_.Path("/sbin/sshd"), "-D", "-e", "-E", dir_ + "/sshd.log"}, .output = Process::Output::kDiscard});
    if (!p) return false;
    proc_.emplace(std::move(*p));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (Accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    proc_->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(10)});
    proc_.reset();
  }

  int port() const { return port_; }
  std::string ClientKey() const { return dir_ + "/id_ed25519"; }
  // The ssh client's options for a key login as root that trusts the server blindly.
  std::vector<std::string> ClientArgs() const {
    return {"-i", ClientKey(),
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR"};
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/sshd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // A fresh /run in the server's own mount namespace, with sshd's directory in it.
  static constexpr char kPrivateRun[] = "mount -t tmpfs -o size=1m tmpfs /run && mkdir -m 0755 /run/sshd && ";

  static bool Run(std::vector<std::string> argv) {
    auto p = Process::Start({.argv = std::move(argv)});
    return p && p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)}).exit_code == 0;
  }
  bool Accepts() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  const SimDevice& dev_;
  std::string dir_;
  int port_ = 0;
  bool ok_ = false;
  std::optional<Process> proc_;
};

}  // namespace orvel::platform::testutil
