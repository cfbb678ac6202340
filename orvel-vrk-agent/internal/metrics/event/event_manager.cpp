#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/process.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"
#include "orvel-vrk-agent/internal/metrics/event/line_reader.h"
#include "orvel-vrk-agent/internal/metrics/event/login_match.h"

extern char** environ;

namespace orvel::agent::event {
namespace {

// A program whose standard output the caller reads as it comes. It runs in a process
// group of its own, with standard input and error on /dev/null, default signal
// dispositions and an empty signal mask.
struct Follower {
  pid_t pid = -1;
  UniqueFd out;
};

struct FollowerError {
  bool pipe = false;  // the pipe could not be made (else the program could not start)
  Error error;
};

std::expected<Follower, FollowerError> StartFollower(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(FollowerError{true, Errorf("pipe: {}", ErrnoText(errno))});
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) {
    return std::unexpected(
        FollowerError{false, Wrap(ErrExecNotFound, "exec: {}: {}", Quote(argv[0]), ErrExecNotFound)});
  }
  if (rc != 0) return std::unexpected(FollowerError{false, Errorf("fork/exec {}: {}", argv[0], ErrnoText(rc))});
  return Follower{pid, std::move(read_end)};
}

// A timer descriptor that becomes readable once `after` has passed (invalid on failure,
// which leaves the wait unbounded).
UniqueFd TimerAfter(std::chrono::steady_clock::duration after) {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const auto ns = std::max<std::int64_t>(std::chrono::nanoseconds(after).count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  if (fd.valid() && ::timerfd_settime(fd.get(), 0, &spec, nullptr) != 0) fd.Reset(-1);
  return fd;
}

bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 1;
}

// Waits until the process `pid` (not yet reaped) ends or `timer` fires; false when the
// timer fired first.
bool AwaitExit(pid_t pid, int timer) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return true;  // the reaping wait then blocks; it has ended already or will
  pollfd fds[2] = {{.fd = pidfd.get(), .events = POLLIN, .revents = 0}, {.fd = timer, .events = POLLIN, .revents = 0}};
  while (true) {
    const int n = ::poll(fds, timer >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

// Reaps `pid`, retrying on EINTR: its wait status.
int Reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

// "exit status 3", "signal: killed"; success for exit status 0.
Status WaitStatusErr(int wstatus) {
  if (WIFSIGNALED(wstatus)) return Fail(Error::New(SignalText(WTERMSIG(wstatus))));
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) return Fail(Error::New(ExitStatusText(WEXITSTATUS(wstatus))));
  return {};
}

}  // namespace

Daemon Daemon::Rest() {
  return {.GetDeviceInfo = api::GetDeviceInfo,
          .GetDisksInfo = api::GetDisksInfo,
          .GetPartitions = api::GetPartitions,
          .GetCellularInfoResp = api::GetCellularInfoResp};
}

EventManager::EventManager(Options opts) : opts_(std::move(opts)) {}

EventManager::~EventManager() {
  if (!threads_.empty()) Stop();
}

void EventManager::Bind(const metrics::collector::Environment& env) {
  sink_ = &env.sink;
  log_ = env.log;
  config_ = env.config;
  events_ = &config_->Events;
}

Status EventManager::Start(const Context& ctx, const metrics::collector::Environment& env) {
  Bind(env);
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);

  initThermalZonePaths();
  cpuTempThreshold_ = determineCPUTempThreshold();

  reportLastRebootFailure();

  threads_.emplace_back([this] { monitorStorageHealth(); });
  threads_.emplace_back([this] { monitorStorageUsage(); });
  threads_.emplace_back([this] { monitorLoginEvents(); });
  threads_.emplace_back([this] { monitorImsiImeiChange(); });
  if (events_->CpuTemperature.Enabled) {
    if (!thermalZoneTempPath_.empty()) {
      threads_.emplace_back([this] { monitorCPUTemperature(); });
    } else {
      log_.Warn("CPU temperature monitoring is enabled but thermal zone not supported/initialized");
    }
  }
  log_.Info("Event manager started");
  return {};
}

void EventManager::Stop() {
  cancel_();
  for (auto& t : threads_) t.join();
  threads_.clear();
  log_.Info("Event manager stopped");
}

void EventManager::RunTicker(Clock::duration period, const std::function<void(Clock::time_point)>& check) const {
  Clock::time_point tick = Clock::now();
  check(tick);
  while (true) {
    tick += period;
    Clock::time_point now = Clock::now();
    if (tick < now && period > Clock::duration::zero()) tick += (now - tick) / period * period;
    if (!ctx_.SleepFor(tick - now) || ctx_.Done()) return;
    check(tick);
  }
}

// Reboot check.

void EventManager::reportLastRebootFailure() {
  const std::string marker = RootPath(kLastRebootCheckFile);
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) {
    log_.Info("last reboot failure already checked, skipping");
    return;
  }

  auto last = StartFollower({"last", "-x"});
  if (!last) {
    log_.Error("failed to run 'last -x': {}", last.error().error);
    return;
  }
  // Read as it comes and only as far as needed: a long log of logins is neither held
  // whole nor waited for past its second record, and a hung "last" is cut at its limit.
  const UniqueFd timer = TimerAfter(opts_.last_time_limit);
  // Newest record first: the current boot's "reboot", then what ended the boot before.
  std::vector<std::string> kept;
  LineReader reader(last->out.get(), timer.get());
  while (std::optional<std::string> line = reader.Next()) {
    if (line->starts_with("shutdown") || line->starts_with("reboot")) {
      kept.push_back(std::move(*line));
      if (kept.size() == 2) break;
    }
  }
  const bool enough = kept.size() == 2;
  bool timedOut = !enough && Readable(timer.get());
  if (!enough && !timedOut) timedOut = !AwaitExit(last->pid, timer.get());
  // What is left of its run is not needed (or took too long); its group holds whatever
  // it started.
  if (enough || timedOut) (void)::kill(-last->pid, SIGKILL);
  const int wstatus = Reap(last->pid);
  if (timedOut) {
    log_.Error("failed to run 'last -x': {}", SignalText(SIGKILL));
    return;
  }
  if (Status st = WaitStatusErr(wstatus); !enough && !st) {
    log_.Error("failed to run 'last -x': {}", st.error());
    return;
  }
  if (kept.empty()) {
    log_.Info("no reboot or shutdown records found");
    return;
  }
  if (kept[0].starts_with("reboot")) {
    if (kept.size() == 2 && kept[1].starts_with("shutdown")) {
      log_.Info("last reboot was preceded by proper shutdown, no event needed");
    } else {
      log_.Info("detected unexpected reboot, sending event");
      helper::SendEvent(*sink_, MakeEvent(kUnexpectedReboot, std::string(kUnexpectedRebootValue)));
    }
  }

  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!fd.valid()) {
    log_.Error("failed to create last reboot check file: open {}: {}", marker, ErrnoText(errno));
    return;
  }
  constexpr std::string_view kChecked = "checked";
  if (::write(fd.get(), kChecked.data(), kChecked.size()) != static_cast<ssize_t>(kChecked.size())) {
    log_.Error("failed to create last reboot check file: write {}: {}", marker, ErrnoText(errno));
  }
}

// Login events.

void EventManager::monitorLoginEvents() {
  auto journal = StartFollower({"journalctl", "-f", "-n", "0", "_COMM=sshd", "_COMM=login"});
  if (!journal) {
    if (journal.error().pipe) {
      log_.Error("Failed to get stdout pipe: {}", journal.error().error);
    } else {
      log_.Error("Failed to start journalctl: {}", journal.error().error);
    }
    return;
  }

  // The watcher ends the program when the manager stops and then wakes the reader, also
  // when something else still holds the output open. It also ends when the reader is
  // done first (the program ended by itself), without a kill.
  UniqueFd done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::atomic<bool> done{false};
  const pid_t pid = journal->pid;
  auto [watch_ctx, stop_watch] = Context::WithCancel(ctx_);
  std::mutex reap_mu;  // guards reaped: a kill never follows the reaping
  bool reaped = false;
  std::jthread watcher([&, watch_ctx = watch_ctx] {
    while (watch_ctx.SleepFor(std::chrono::hours(24))) {
    }
    {
      std::lock_guard lock(reap_mu);
      if (reaped) return;
      if (::kill(-pid, SIGKILL) != 0) log_.Error("Failed to kill journalctl: {}", ErrnoText(errno));
    }
    done = true;
    if (done_fd.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(done_fd.get(), &one, sizeof one);
    }
  });

  LineReader reader(journal->out.get(), done_fd.get());
  while (std::optional<std::string> line = reader.Next()) {
    if (done) break;
    if (auto login = MatchLoginLine(*line)) helper::SendEvent(*sink_, LoginEvent(*login));
  }

  // Reaped at once, also when it ended by itself long before the manager stops. The kill
  // first: an end of output need not be the end of the program, and until the reaping its
  // number (and group) cannot be reused, so the kill reaches no other process.
  {
    std::lock_guard lock(reap_mu);
    (void)::kill(-pid, SIGKILL);
    (void)Reap(pid);
    reaped = true;
  }
  stop_watch();
  watcher.join();
}

}  // namespace orvel::agent::event
