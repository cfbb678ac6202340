#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <tuple>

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

  auto last = Process::Start({.argv = {"last", "-x"}, .output = Process::Output::kSeparate});
  if (!last) {
    log_.Error("failed to run 'last -x': {}", last.error());
    return;
  }
  if (auto status = last->Wait().Err(); !status) {
    log_.Error("failed to run 'last -x': {}", status.error());
    return;
  }

  // Newest record first: the current boot's "reboot", then what ended the boot before.
  std::vector<std::string_view> kept;
  for (std::string_view line : SplitLines(last->out())) {
    if (line.starts_with("shutdown") || line.starts_with("reboot")) {
      kept.push_back(line);
      if (kept.size() == 2) break;
    }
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
  // when something else still holds the output open.
  UniqueFd done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::atomic<bool> done{false};
  const pid_t pid = journal->pid;
  std::jthread watcher([&] {
    while (ctx_.SleepFor(std::chrono::hours(24))) {
    }
    if (::kill(-pid, SIGKILL) != 0) log_.Error("Failed to kill journalctl: {}", ErrnoText(errno));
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

  // The process is reaped only after the watcher's kill, so that the kill can never reach
  // a process that reused its number.
  watcher.join();
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orvel::agent::event
