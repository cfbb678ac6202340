// The SSH server as the cloud may change it: its port (read from the server's
// own configuration test, set through the agent's drop-in file) and whether the
// service runs.
//
//   helper::SSHConfig ssh =
//   helper::GetSSHConfig().value_or(helper::SSHConfig{}); if (auto st =
//   helper::SetSSHPort(2222); !st) ... // drop-in written, a running
//                                                    // service restarted
//   (void)helper::EnableSSHService();                // "systemctl enable
//   --now"
//
// The programs run by absolute path ("/sbin/sshd", "/bin/systemctl") below
// ORVEL_ROOT, without a time limit: the caller waits for each. Failures are
// logged with source "helper" and returned. The functions keep no state; calls
// from several threads at once are safe but would race on the server's files.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace orvel::agent::helper {

struct SSHConfig {
  int32_t Port = 0;
  bool Enabled = false;
};

// The drop-in file that holds the agent's port setting, and the tools.
inline constexpr char kSSHDropInFile[] = "/etc/ssh/sshd_config.d/orvel-vrk-agent.conf";
inline constexpr char kSSHDPath[] = "/sbin/sshd";
inline constexpr char kSystemctlPath[] = "/bin/systemctl";

// SetSSHPort with a port outside 1 to 65535: nothing is written.
inline const Error ErrInvalidSSHPort = Error::New("invalid ssh port");

// Runs "sshd -T" and reads its first "port " line: {that port, true}. A
// configuration test that cannot run or fails gives {22, false} (logged), no
// port line {22, false}; a port line that is no number gives {0, false} with
// the reading error.
[[nodiscard]] Result<SSHConfig> GetSSHConfig();

// Writes "Port <port>" into the drop-in file (0700 when created), then
// restarts ssh.service if it is active. A port outside 1 to 65535 is refused
// with ErrInvalidSSHPort ("invalid ssh port 0: must be between 1 and 65535").
[[nodiscard]] Status SetSSHPort(int64_t port);

// "systemctl enable --now ssh.service" / "systemctl disable --now ssh.service";
// the error is the tool's exit ("exit status 1").
[[nodiscard]] Status EnableSSHService();
[[nodiscard]] Status DisableSSHService();

}  // namespace orvel::agent::helper
