#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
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

namespace orvel::agent::event {
namespace {

// A program whose standard output the caller reads as it comes ("last", "journalctl"). It
// runs in a process group of its own, with standard input and error on /dev/null, and
// ends with the thread that starts it: the monitor threads outlive their programs, so
// only this process's end (however it ends) leaves a program behind, and the parent-death
// signal ends it then too.
Result<Process> StartFollower(std::vector<std::string> argv) {
  return Process::Start(
      {.argv = std::move(argv), .output = Process::Output::kOutStream, .end_with_parent = true});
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

  const Process::Clock::time_point deadline = Process::Clock::now() + opts_.last_time_limit;
  auto last = StartFollower({"last", "-x"});
  if (!last) {
    log_.Error("failed to run 'last -x': {}", last.error());
    return;
  }
  // Read as it comes and only as far as needed: a long log of logins is neither held
  // whole nor waited for past its second record, and a hung "last" is cut at its limit.
  const UniqueFd out = last->TakeOut();
  const UniqueFd timer = TimerAfter(deadline - Process::Clock::now());
  // Newest record first: the current boot's "reboot", then what ended the boot before.
  std::vector<std::string> kept;
  LineReader reader(out.get(), timer.get());
  while (std::optional<std::string> line = reader.Next()) {
    if (line->starts_with("shutdown") || line->starts_with("reboot")) {
      kept.push_back(std::move(*line));
      if (kept.size() == 2) break;
    }
  }
  const bool enough = kept.size() == 2;
  // What is left of its run is not needed (or took too long); its group holds whatever
  // it started.
  if (enough) (void)last->SignalGroup(SIGKILL);
  const Process::Exit exit =
      last->Wait({.deadline = Readable(timer.get()) ? Process::Clock::now() : deadline,
                  .on_deadline = Process::KillTarget::kGroup});
  if (!enough && exit.deadline_passed) {
    log_.Error("failed to run 'last -x': {}", SignalText(SIGKILL));
    return;
  }
  if (Status st = exit.Err(); !enough && !st) {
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
    if (journal.error().Is(ErrPipe)) {
      log_.Error("Failed to get stdout pipe: {}", journal.error());
    } else {
      log_.Error("Failed to start journalctl: {}", journal.error());
    }
    return;
  }
  const UniqueFd out = journal->TakeOut();

  // The watcher ends the program when the manager stops and then wakes the reader, also
  // when something else still holds the output open. It also ends when the reader is
  // done first (the program ended by itself), without a kill.
  UniqueFd done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::atomic<bool> done{false};
  auto [watch_ctx, stop_watch] = Context::WithCancel(ctx_);
  std::jthread watcher([&, watch_ctx = watch_ctx] {
    while (watch_ctx.SleepFor(std::chrono::hours(24))) {
    }
    // A program already reaped is not signalled (its number may be another's by now).
    if (Status st = journal->SignalGroup(SIGKILL); !st) {
      if (st.error().Is(ErrProcessDone)) return;
      log_.Error("Failed to kill journalctl: {}", st.error());
    }
    done = true;
    if (done_fd.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(done_fd.get(), &one, sizeof one);
    }
  });

  LineReader reader(out.get(), done_fd.get());
  while (std::optional<std::string> line = reader.Next()) {
    if (done) break;
    if (auto login = MatchLoginLine(*line)) helper::SendEvent(*sink_, LoginEvent(*login));
  }

  // Reaped at once, also when it ended by itself long before the manager stops. The kill
  // first: an end of output need not be the end of the program or of its group.
  (void)journal->SignalGroup(SIGKILL);
  journal->Wait();
  stop_watch();
  watcher.join();
}

}  // namespace orvel::agent::event
