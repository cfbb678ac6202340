/*
 * Runs a dbus-daemon and bus services as child processes and learns from the first line each one
 * prints that it is up. For the daemon that line is the bus address, which the services then get
 * in their environment, so the bus must be started before them. SimCmBusService also opens a
 * client connection of its own, on the first call of a test-only method. Stop ends and reaps the
 * child and may be repeated.
 */
#include "platform/testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "common/text_forms.h"

namespace orvel::platform::testutil {
namespace {

constexpr int kStartLimitMs = 10000;

// Starts `argv` with its standard output on a pipe and reads its first line, waiting at
// most kStartLimitMs. `env` entries are added to the child's environment.
[[nodiscard]] Result<std::string> SpawnAndReadLine(const std::vector<std::string>& argv,
                                     const std::vector<std::pair<std::string, std::string>>& env, pid_t& pid,
                                     bool quiet = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child's environment is made here: between fork and exec only async-signal-safe
  // calls are allowed.
  std::vector<std::string> env_text;
  // An inherited variable is dropped only if its whole name matches: for the key PATH, "PATH=/x"
  // is replaced, while "PATHX=/x" stays because "X=/x" does not start with "=".
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || (entry.starts_with(k) && entry.substr(k.size()).starts_with("="));
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since a growing vector moves its strings
  // and would leave them dangling.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int null = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {fds[0], fds[1], null}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(Errorf("fork: {}", ErrnoText(err)));
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    // dbus-daemon warns about resource limits it may not raise in a test's namespace.
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    // The signal mask survives fork and exec. If the test blocks SIGTERM, a child that inherited
    // this would not react to End, whose waitpid has no time limit.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent gives up its write end too, so that a child that exits without a line shows as end
  // of file at once instead of after the full wait.
  if (null >= 0) ::close(null);
  ::close(fds[1]);
  std::string line;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The limit starts anew for each byte. A timeout ends the loop just as a newline does, so a
    // partial line such as "rea" is returned, and StartService refuses it. On failure pid stays
    // set, and the caller must End the child.
    if (::poll(&p, 1, kStartLimitMs) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(fds[0]);
  if (line.empty()) return Fail(Errorf("{} printed no line", argv[0]));
  return line;
}

// The guard matters because kill takes 0 and -1 as whole groups of processes. Resetting pid to -1
// makes a second call do nothing.
void End(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Starts the bus service `program` of bin/platform on `bus` and waits for its "ready".
[[nodiscard]] Status StartService(const std::string& program, const std::vector<std::string>& args,
                                  const PrivateBus& bus, pid_t& pid) {
  const char* build = std::getenv("ORVEL_BUILD_DIR");
  std::vector<std::string> argv = {std::string(build != nullptr ? build : ".") + "/bin/platform/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto line = SpawnAndReadLine(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, pid);
  if (!line || *line != "ready") {
    End(pid);
    return Fail(line ? Errorf("{} printed {}", program, *line) : line.error());
  }
  return {};
}

}  // namespace

Status PrivateBus::Start() {
  const std::string socket = opts_.dir + "/bus.sock";
  const std::string conf = opts_.dir + "/bus.conf";
  std::string own;
  for (const std::string& n : opts_.own_names) own += fmt::format("    <allow own=\"{}\"/>\n", n);
  std::ofstream(conf) << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
{}  </policy>
</busconfig>
)",
                                     socket, own);
  // With --nofork the daemon stays the direct child, so pid_ is the process that End signals and
  // reaps. Descriptor 1 is the pipe, so the printed address arrives as the first line.
  auto line = SpawnAndReadLine({"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--print-address=1"},
                               {}, pid_, /*quiet=*/true);
  if (!line) {
    End(pid_);
    return Fail(line.error());
  }
  address_ = *line;
  return {};
}

void PrivateBus::Stop() { End(pid_); }

Status SimCmBusService::Start() { return StartService("orvel-sim-cm-dbus", {"--poll-ms", "20"}, bus_, pid_); }

void SimCmBusService::Stop() {
  conn_.reset();
  End(pid_);
}

// The connection is kept between calls until Stop drops it, so a call after a restart connects
// anew. D-Bus errors arrive as exceptions and leave as a Status reading "name: message".
Status SimCmBusService::Call(const std::function<void(sdbus::MethodCall&)>& args, const char* method) {
  try {
    if (!conn_) conn_ = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    auto proxy = sdbus::createProxy(*conn_, "com.orvel.ConnectionManager", "/com/orvel/ConnectionManager");
    auto call = proxy->createMethodCall("com.orvel.ConnectionManager.Sim", method);
    args(call);
    call.send(0);
  } catch (const sdbus::Error& e) {
    return Fail(Errorf("{}: {}", e.getName(), e.getMessage()));
  }
  return {};
}

Status SimCmBusService::SetProperty(const std::string& path, const std::string& iface, const std::string& name,
                                    const sdbus::Variant& value) {
  // The types streamed here form the message's signature: without the ObjectPath wrapper, path
  // would go out as a plain string.
  return Call([&](sdbus::MethodCall& c) { c << sdbus::ObjectPath(path) << iface << name << value; }, "SetProperty");
}

Status SimCmBusService::ClearOverrides() {
  return Call([](sdbus::MethodCall&) {}, "ClearOverrides");
}

Status SimCmBusService::Emit(const std::string& path, const std::string& iface, const sdbus::Variant& second) {
  return Call([&](sdbus::MethodCall& c) { c << sdbus::ObjectPath(path) << iface << second; }, "Emit");
}

Status SimCmBusService::EmitShort(const std::string& path, const std::string& iface) {
  return Call([&](sdbus::MethodCall& c) { c << sdbus::ObjectPath(path) << iface; }, "EmitShort");
}

Status SimHostnameBusService::Start() { return StartService("orvel-sim-hostnamed", {}, bus_, pid_); }

void SimHostnameBusService::Stop() { End(pid_); }

}  // namespace orvel::platform::testutil
