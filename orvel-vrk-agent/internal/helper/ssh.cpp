#include "orvel-vrk-agent/internal/helper/ssh.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/log/log.h"

namespace orvel::agent::helper {
namespace {

const log::Entry& SshLog() {
  static const log::Entry entry("helper");
  return entry;
}

// Runs `argv` (argv[0] an absolute path below the root) to its end, standard
// output in `out` when given; the start failure or "exit status N".
Status Run(std::vector<std::string> argv, std::string* out = nullptr) {
  argv[0] = RootPath(argv[0]);
  auto p =
      Process::Start({.argv = std::move(argv), .output = out ? Process::Output::kSeparate : Process::Output::kDiscard});
  if (!p) return Fail(p.error());
  Process::Exit e = p->Wait();
  if (out) *out = p->out();
  return e.Err();
}

// Creates or truncates `path` (0700 when created) and writes `text` whole.
Status WriteDropIn(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Fail(Errorf("write {}: {}", path, ErrnoText(err)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path, ErrnoText(errno)));
  return {};
}

}  // namespace

Result<SSHConfig> GetSSHConfig() {
  std::string out;
  if (auto st = Run({kSSHDPath, "-T"}, &out); !st) {
    SshLog().Error("failed to get ssh port: {}, return 22 as default", st.error().message());
    return SSHConfig{.Port = 22, .Enabled = false};
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.starts_with("port ")) continue;
    std::string_view value = line.substr(5);
    auto n = Atoi(value);
    if (n && (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()))
      n = Fail(Errorf("strconv.Atoi: parsing {}: value out of range", Quote(value)));
    if (!n) return Fail(n.error());
    return SSHConfig{.Port = static_cast<int32_t>(*n), .Enabled = true};
  }
  return SSHConfig{.Port = 22, .Enabled = false};
}

Status SetSSHPort(int64_t port) {
  // The server refuses to start on a port it cannot bind, which would lock
  // the device out of SSH at the next restart.
  if (port < 1 || port > 65535)
    return Fail(Wrap(ErrInvalidSSHPort, "invalid ssh port {}: must be between 1 and 65535", port));
  if (auto st = WriteDropIn(RootPath(kSSHDropInFile), fmt::format("Port {}", port)); !st) {
    SshLog().Error("failed to set ssh port: {}", st.error().message());
    return st;
  }
  std::string state;
  // is-active exits non-zero for every state but "active"; its text decides.
  (void)Run({kSystemctlPath, "is-active", "ssh.service"}, &state);
  if (TrimSpace(state) == "active") {
    if (auto st = Run({kSystemctlPath, "restart", "ssh.service"}); !st) {
      SshLog().Error("failed to restart ssh service: {}", st.error().message());
      return st;
    }
  }
  return {};
}

Status EnableSSHService() {
  if (auto st = Run({kSystemctlPath, "enable", "--now", "ssh.service"}); !st) {
    SshLog().Error("failed to enable ssh service: {}", st.error().message());
    return st;
  }
  return {};
}

Status DisableSSHService() {
  if (auto st = Run({kSystemctlPath, "disable", "--now", "ssh.service"}); !st) {
    SshLog().Error("failed to disable ssh service: {}", st.error().message());
    return st;
  }
  return {};
}

}  // namespace orvel::agent::helper
