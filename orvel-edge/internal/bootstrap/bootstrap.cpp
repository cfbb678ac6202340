/*
 * Runs the phases on a boot thread while the calling thread sits in Boot waiting for a stop
 * signal, then undoes them in reverse. A slot's service pointer links the two halves: the boot
 * thread fills it before Start, and Stop calls whatever it finds there. An exception on the boot
 * thread is dumped and turned into a SIGTERM, so failure and operator stop take the same path. wg_
 * holds Stop back until the boot thread has finished, and mu_ guards the state, the hook maps and
 * the slot pointers. Constructors, services and hooks are called with mu_ released, because they
 * may call back into the bootstrap.
 */
#include "orvel-edge/internal/bootstrap/bootstrap.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/lib/web/route_list.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::bootstrap {
namespace {

const edgef::Logger kLog("bootstrap");

// Written before and after each dump to mark its bounds; bootstrap_test.cpp compares this exact
// text.
constexpr std::string_view kPanicMarker =
    "******** PANIC DUMP STACK *****************************************************************";

// The framed status boxes go straight to standard output, not through the logger.
void PrintBox(std::string_view text) {
  std::string bar;
  // The bar character takes several bytes in UTF-8, so it is appended as a string 56 times rather
  // than filled in as a char.
  for (int i = 0; i < 56; ++i) bar += "═";
  std::string box = fmt::format("\n╔{}╗\n║ {}\n╚{}╝\n", bar, text, bar);
  std::fwrite(box.data(), 1, box.size(), stdout);
  // Flushed at once so that a box keeps its place among the log lines when standard output is
  // buffered.
  std::fflush(stdout);
}

void PhaseBox(const Phase& p, size_t i, size_t n, std::string_view word) {
  PrintBox(fmt::format("PHASE: {}({}/{}) is {})", p.name, i, n, word));
}

}  // namespace

std::string CurrentPanicValue() {
  // Rethrows the current exception to sort it by type. With no exception in flight a bare throw
  // ends the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A std::string cannot be built from a null pointer, so that case gets a fixed text.
    return s != nullptr ? s : "(nil)";
  } catch (...) {
    return "unknown panic";
  }
}

void BootstrapImpl::WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void BootstrapImpl::WaitGroup::Done() {
  std::lock_guard lock(mu_);
  // The count is changed and tested under the lock, so a waiter cannot miss the step to zero.
  if (--count_ <= 0) cv_.notify_all();
}

void BootstrapImpl::WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  // Returns at once when the count is zero, as in an object that was never booted.
  cv_.wait(lock, [this] { return count_ <= 0; });
}

BootstrapImpl::BootstrapImpl() : router_engine_(std::make_unique<web::Router>()) {
  auto [ctx, cancel] = orvel::Context::WithCancel(orvel::Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

BootstrapImpl::~BootstrapImpl() {
  // Boot joins its threads before returning; this covers a Boot left by an exception.
  wg_.Wait();
  std::lock_guard lock(mu_);
  // Clearing joins the threads while mu_ is held. That cannot deadlock, because wg_.Done is the
  // last thing each thread does, after its last use of mu_.
  threads_.clear();
}

core::Service* BootstrapImpl::GetSvc(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const Phase& p : phases_) {
    for (const Metadata& m : p.services) {
      // The first slot of the name decides: while it is not constructed the answer is null, even
      // if a later slot of that name has a service. The pointer stays owned by the slot.
      if (m.name == name) return m.service.get();
    }
  }
  return nullptr;
}

void BootstrapImpl::RegisterPostStartFunc(std::string name, core::Hook hook) {
  std::lock_guard lock(mu_);
  // A second hook under the same name replaces the first. The map also sets the running order,
  // which is by name and not by registration.
  post_starts_[std::move(name)] = std::move(hook);
}

void BootstrapImpl::RegisterReadyFunc(std::string name, core::Hook hook) {
  std::lock_guard lock(mu_);
  readys_[std::move(name)] = std::move(hook);
}

void BootstrapImpl::RegisterPreStopFunc(std::string name, core::Hook hook) {
  std::lock_guard lock(mu_);
  pre_stops_[std::move(name)] = std::move(hook);
}

void BootstrapImpl::SetLogo(std::string name, std::string logo) {
  name_ = std::move(name);
  logo_ = std::move(logo);
}

void BootstrapImpl::SetReadFdPath(std::string path) { readfd_ = std::move(path); }

BootstrapImpl::State BootstrapImpl::state() const {
  std::lock_guard lock(mu_);
  return rstate_;
}

void BootstrapImpl::set_state(State s) {
  std::lock_guard lock(mu_);
  rstate_ = s;
}

Status BootstrapImpl::Boot(std::vector<Phase> phases) {
  if (!logo_.empty()) {
    std::fputs(logo_.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // The signals stay blocked in this thread and in the threads it starts; `signals`
  // is the only place they are received.
  BlockStopSignals();
  StopSignals signals;
  // Points at a local of Boot. Its user is the boot thread, which has finished by the time Boot
  // gets past wg_.Wait.
  stop_signals_ = &signals;

  {
    std::lock_guard lock(mu_);
    phases_ = std::move(phases);
  }
  // A ready file left by an earlier run would announce readiness too soon, so it goes before any
  // component starts. An error is ignored here; if the path is still blocked later, WriteReadyFile
  // logs it.
  if (!readfd_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(readfd_, ec);
  }

  std::optional<std::string> panic;
  try {
    set_state(State::kBooting);
    // Counted before the thread exists, so that a wait cannot find zero and return early.
    wg_.Add(1);
    {
      std::lock_guard lock(mu_);
      threads_.emplace_back([this] { BootThread(); });
    }
    (void)signals.Wait();
    kLog.Info("receive signal, {} is stopping", name_);
    (void)Stop(std::nullopt);
  } catch (...) {
    panic = CurrentPanicValue();
  }

  // After a signal the stop has already run, and the call below returns at once. After an
  // exception above, that call does the stopping, or only writes the dump if the stop had already
  // begun.
  kLog.Info("{} is stopping", name_);
  (void)Stop(panic);
  kLog.Info("{} is stopped", name_);
  wg_.Wait();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock and joined without it.
    threads.swap(threads_);
  }
  threads.clear();  // joins; each has already counted itself off wg_
  return {};
}

void BootstrapImpl::BootThread() {
  try {
    const size_t n = phases_.size();
    for (size_t i = 0; i < n; ++i) {
      Phase& phase = phases_[i];
      // A disabled phase gets no ready box and its slots stay empty, which Stop later reports as
      // skipped.
      if (phase.disable) {
        PhaseBox(phase, i + 1, n, "disable");
        continue;
      }
      PhaseBox(phase, i + 1, n, "starting");
      if (phase.fork_process) {
        if (phase.no_wait) {
          wg_.Add(1);
          std::lock_guard lock(mu_);
          // The thread holds its own shared_ptr to the process. An exception from Run is only
          // dumped here and does not stop the daemon, unlike one from the waiting Run below, which
          // reaches the outer catch.
          threads_.emplace_back([this, proc = phase.fork_process] {
            try {
              proc->Run();
            } catch (...) {
              PanicDump(CurrentPanicValue());
            }
            wg_.Done();
          });
        } else {
          phase.fork_process->Run();
        }
      } else {
        const size_t m = phase.services.size();
        for (size_t j = 0; j < m; ++j) {
          Metadata& slot = phase.services[j];
          if (slot.disable) {
            kLog.Info("SERVICE:{}({}/{}) is disable", slot.name, j + 1, m);
            continue;
          }
          kLog.Info("SERVICE:{}({}/{}) is starting", slot.name, j + 1, m);
          // Called without mu_, since a constructor may call GetSvc or register hooks and the
          // mutex is not recursive. A missing new_func and a null result both end the boot as a
          // panic.
          std::shared_ptr<core::Service> svc = slot.new_func ? slot.new_func(*this) : nullptr;
          if (!svc) throw std::runtime_error(fmt::format("service {} was not constructed", slot.name));
          core::Service* started = svc.get();
          {
            std::lock_guard lock(mu_);
            // Stored before Start, so that a service whose Start fails or throws is still stopped.
            slot.service = std::move(svc);
          }
          // A failed Start is logged and the boot goes on with the next slot; only an exception
          // ends it.
          if (Status st = started->Start(); !st) {
            kLog.Error("failed to start service:{}, err:{}", slot.name, st.error().message());
          } else {
            kLog.Info("SERVICE:{}({}/{}) is started", slot.name, j + 1, m);
          }
        }
      }
      PhaseBox(phase, i + 1, n, "ready");
    }

    std::map<std::string, core::Hook> post_starts, readys;
    {
      std::lock_guard lock(mu_);
      post_starts = post_starts_;
    }
    RunHooks(post_starts, "POST START >> {} is starting", "POST START:{} is done(fail:{})",
             "POST START << {} is done(success)");
    {
      // Copied after the post-start hooks have run, so a ready hook registered by one of them
      // still takes part.
      std::lock_guard lock(mu_);
      readys = readys_;
    }
    RunHooks(readys, "READY >> {} is starting", "READY:{} is done(fail:{})", "READY << {} is done(success)");

    // Every route the components registered, for a reader of the debug log (the README's
    // table of routes is checked against these lines).
    if (kLog.Enabled(edgef::Level::kDebug)) {
      for (const std::string& route : web::Routes(*router_engine_)) kLog.Debug("route {}", route);
    }
    PrintBox(fmt::format("{} is Ready", name_));
    if (!readfd_.empty()) WriteReadyFile();
    {
      std::lock_guard lock(mu_);
      // A stop that began during the boot keeps its state.
      if (rstate_ == State::kBooting) rstate_ = State::kReady;
    }
  } catch (...) {
    PanicDump(CurrentPanicValue());
    // As if the signal had arrived: the waiting thread runs the stop.
    stop_signals_->Raise(SIGTERM);
  }
  // Reached after success and after a panic alike; without it Stop would wait forever.
  wg_.Done();
}

void BootstrapImpl::RunHooks(const std::map<std::string, core::Hook>& hooks, std::string_view start_fmt,
                             std::string_view fail_fmt, std::string_view done_fmt) {
  for (const auto& [name, hook] : hooks) {
    kLog.Info("{}", fmt::format(fmt::runtime(start_fmt), name));
    // An empty hook counts as success, and a failing one does not hold back the rest. An exception
    // is not caught here: it leaves the loop and ends the boot.
    Status st = hook ? hook() : Status{};
    if (!st) {
      kLog.Error("{}", fmt::format(fmt::runtime(fail_fmt), name, st.error().message()));
    } else {
      kLog.Info("{}", fmt::format(fmt::runtime(done_fmt), name));
    }
  }
}

// The ready file lies in a world-writable directory: whatever is there (a planted
// symbolic link included) is removed and a new file is made without following links.
void BootstrapImpl::WriteReadyFile() {
  ::unlink(readfd_.c_str());
  // O_EXCL makes the open fail if something appears at the path again after the unlink.
  int fd = ::open(readfd_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    kLog.Error("failed to create ready file {}: {}", readfd_, std::strerror(errno));
    return;
  }
  ::fchmod(fd, 0644);  // regardless of the umask
  ::close(fd);
}

void BootstrapImpl::PanicDump(const std::string& value) const {
  kLog.Info("{}", kPanicMarker);
  kLog.Info("{}", value);
  void* frames[64];
  // Taken where the exception was caught, so the frames show the catching function and its
  // callers, not the place of the throw.
  int n = ::backtrace(frames, 64);
  std::fflush(stderr);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  kLog.Info("{}", kPanicMarker);
}

Status BootstrapImpl::Stop(std::optional<std::string> panic) {
  {
    std::lock_guard lock(mu_);
    // Test and change happen under one lock, so exactly one caller runs the sequence below.
    if (rstate_ == State::kStopping) {
      if (panic) PanicDump(*panic);
      return {};
    }
    rstate_ = State::kStopping;
  }

  std::map<std::string, core::Hook> pre_stops;
  {
    std::lock_guard lock(mu_);
    pre_stops = pre_stops_;
  }
  // These hooks run before the context is cancelled and while the components are still up.
  for (const auto& [name, hook] : pre_stops) {
    Status st;
    try {
      st = hook ? hook() : Status{};
    } catch (...) {
      std::string value = CurrentPanicValue();
      PanicDump(value);
      st = Fail(Error::New(value));
    }
    if (!st) {
      kLog.Error("failed to run pre stop func:{}, err:{}", name, st.error().message());
    } else {
      kLog.Info("PRE STOP:{} is done", name);
    }
  }

  if (panic) PanicDump(*panic);
  // Must come before the wait: a component that blocks the boot until the context ends would
  // otherwise keep wg_ from ever reaching zero.
  cancel_();
  // A stop that begins during the boot waits until every remaining phase has started.
  wg_.Wait();

  const size_t n = phases_.size();
  // Counts down with an unsigned index: for n = 3 the body sees 2, 1, 0, and for n = 0 it does not
  // run.
  for (size_t i = n; i-- > 0;) {
    Phase& phase = phases_[i];
    PhaseBox(phase, i + 1, n, "stopping");
    if (phase.fork_process) {
      try {
        phase.fork_process->Stop();
      } catch (...) {
        PanicDump(CurrentPanicValue());
      }
    } else {
      const size_t m = phase.services.size();
      for (size_t j = m; j-- > 0;) {
        Metadata& slot = phase.services[j];
        kLog.Info("SERVICE:{}({}/{}) is stopping", slot.name, j + 1, m);
        // Empty when the slot or its phase was disabled, the boot ended before reaching it, or its
        // constructor threw.
        if (!slot.service) {
          kLog.Warn("skip to stop service:{}, err: empty", slot.name);
        } else {
          // A component that throws from Stop must not keep the others running.
          Status st;
          try {
            st = slot.service->Stop();
          } catch (...) {
            std::string value = CurrentPanicValue();
            PanicDump(value);
            st = Fail(Error::New(value));
          }
          if (!st) kLog.Error("failed to stop service:{}, err:{}", slot.name, st.error().message());
        }
        kLog.Info("SERVICE:{}({}/{}) is stopped", slot.name, j + 1, m);
      }
    }
    PhaseBox(phase, i + 1, n, "stopped");
  }
  PrintBox(fmt::format("{} is stopped", name_));
  return {};
}

}  // namespace orvel::edge::bootstrap
