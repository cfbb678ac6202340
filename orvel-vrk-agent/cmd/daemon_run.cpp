#include "orvel-vrk-agent/cmd/daemon_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/openssl_ptr.h"
#include "common/root.h"
#include "common/stop_signals.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-vrk-agent/internal/shared/shared.h"
#include "orvel-vrk-agent/internal/signals/signals.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace orvel::agent::cmd {
namespace {

// Receives SIGINT and SIGTERM for one run: the first one ends the run's context (so that
// waits of the start-up end early) and makes stopped_fd readable. The Delete command's
// shutdown value ends the context too, but stays waiting for the run to take: the run
// tells the two stops apart by it.
class StopWatcher {
 public:
  StopWatcher() {
    quit_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    stopped_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto [ctx, cancel] = Context::WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::jthread([this] { Watch(); });
  }
  ~StopWatcher() {
    uint64_t one = 1;
    (void)!::write(quit_fd_.get(), &one, sizeof one);
    thread_.join();
  }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  const Context& ctx() const { return ctx_; }
  int stopped_fd() const { return stopped_fd_.get(); }
  bool Signalled() const { return signalled_.load(); }

 private:
  void Watch() {
    pollfd fds[3] = {
        {signals_.fd(), POLLIN, 0}, {quit_fd_.get(), POLLIN, 0}, {signals::ShutdownSignal().fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[2].revents & POLLIN) != 0 && (fds[0].revents & POLLIN) == 0) {
        cancel_();
        return;
      }
      signalled_.store(true);
      uint64_t one = 1;
      (void)!::write(stopped_fd_.get(), &one, sizeof one);
      cancel_();
      return;  // later stop signals change nothing: the run is already ending
    }
  }

  StopSignals signals_;
  UniqueFd quit_fd_;
  UniqueFd stopped_fd_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::atomic<bool> signalled_{false};
  std::jthread thread_;  // last: it uses the members above
};

// A failure of a run that is up, told from any thread: the first error is kept and
// the descriptor becomes readable.
class RunFailure {
 public:
  RunFailure() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Tell(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
    }
    uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  std::optional<Error> Get() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

const log::Entry& Log() {
  static const log::Entry kLog("daemon");
  return kLog;
}

// Logs which stop ended the run: a stop signal, or else the Delete command's value
// (taken here).
void LogStop(bool signalled) {
  if (signalled || !signals::ShutdownSignal().TryReceive()) {
    Log().Warn("Received system signal");
  } else {
    Log().Warn("Received shutdown signal from delete command");
  }
  Log().Warn("Daemon stopped");
}

// A stop arrived before the run was up: it ends as a stop while running does.
Status StoppedEarly(const StopWatcher& watcher) {
  LogStop(watcher.Signalled());
  return {};
}

Status WritePid(int fd, const std::string& path) {
  std::string text = fmt::format("{}", ::getpid());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("write {}: {}", path, ErrnoText(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

// A CA file far beyond any bundle of roots is refused rather than parsed.
constexpr size_t kMaxCertificateBytes = 16 << 20;

// Whether the cloud's CA file gives the TLS clients of the run something to trust. They
// read every PEM block of type CERTIFICATE and pass the rest over; without one they trust
// nothing, and the start-up's connection check would then retry without end as if the
// server could not be reached. A damaged block is refused too: the clients would stop
// reading there and silently trust less than the file names. Text between blocks (the
// subject lines of a bundle) is passed over, as the clients do.
Status CheckCertificates(const std::string& pem, const std::string& path) {
  if (pem.size() > kMaxCertificateBytes) {
    return Fail(Errorf("{}: {} bytes, more than a CA file of {} bytes may hold", path, pem.size(),
                       kMaxCertificateBytes));
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(Errorf("{}: out of memory", path));
  int certificates = 0;
  for (int block = 1;; ++block) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // Nothing but text after the last block: the end of the file.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      const char* why = ERR_reason_error_string(e);
      return Fail(Errorf("{}: PEM block {} is damaged ({})", path, block, why != nullptr ? why : "unreadable"));
    }
    const std::string_view type = name;
    bool certificate = type == PEM_STRING_X509 || type == PEM_STRING_X509_OLD;
    bool parsed = false;
    if (certificate) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      parsed = cert != nullptr && p == data + len;
      ERR_clear_error();
    }
    std::string what(type);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (certificate && !parsed) {
      return Fail(Errorf("{}: PEM block {} ({}) is not an X.509 certificate", path, block, what));
    }
    certificates += certificate ? 1 : 0;
  }
  if (certificates == 0) return Fail(Errorf("{}: no PEM certificate in it", path));
  return {};
}

}  // namespace

Status DaemonRun(const StartOptions& opts) {
  StopWatcher watcher;  // declared first: it outlives the clean-up actions
  RunFailure failure;   // told from the agent's threads, which the clean-up ends
  Cleanups cleanups;
  const log::Entry& log = Log();

  shared::Setup();
  cleanups.Add(shared::Cleanup);
  log.Info("Starting daemon...");

  auto mgr = config::MustGetGlobalConfigManager();
  if (!mgr) {
    log.Error("failed to load configuration: {}", mgr.error());
    // The error names nothing: where the problem is comes beside it.
    for (const std::string& note : config::LoadNotes()) log.Error("configuration: {}", note);
    return Fail(mgr.error());
  }
  std::shared_ptr<const config::Config> cfg = (*mgr)->GetConfig();

  const std::string pid_path = RootPath(shared::kPidFile);
  int pid_fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (pid_fd < 0) {
    Error e = Errorf("open {}: {}", pid_path, ErrnoText(errno));
    log.Error("failed to create PID file: {}", e);
    return Fail(e);
  }
  cleanups.Add([pid_fd] { ::close(pid_fd); });
  if (auto st = WritePid(pid_fd, pid_path); !st) {
    log.Error("failed to write PID to file: {}", st.error());
    return st;
  }
  cleanups.Add([pid_path] { ::unlink(pid_path.c_str()); });

  std::string certificate;
  if (!cfg->Security.SkipTLSVerify) {
    const std::string cert_path = RootPath(shared::kCertFile);
    auto pem = shared::ReadFile(cert_path);
    if (!pem) {
      log.Error("failed to open certificate: {}", pem.error());
      // A provisioning problem, as a configuration that does not load: no restart mends
      // it, so the service manager leaves the agent stopped (status 12).
      return Fail(vrkerr::ErrConfigurationError);
    }
    if (auto usable = CheckCertificates(*pem, cert_path); !usable) {
      log.Error("failed to load certificate: {}", usable.error());
      return Fail(vrkerr::ErrConfigurationError);  // as above: new provisioning mends it
    }
    certificate = std::move(*pem);
  }

  // "/run" is emptied at each boot: only the first start after a boot finds no marker.
  const std::string booted = RootPath(shared::kBootedFile);
  struct stat st{};
  if (::stat(booted.c_str(), &st) != 0 && errno == ENOENT) {
    int fd = ::open(booted.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      Error e = Errorf("open {}: {}", booted, ErrnoText(errno));
      log.Error("failed to create first boot file: {}", e);
      return Fail(e);
    }
    ::close(fd);
    if (!watcher.ctx().SleepFor(opts.boot_wait)) return StoppedEarly(watcher);
  }
  if (watcher.ctx().Done()) return StoppedEarly(watcher);

  StartupRequest req{cfg, std::move(certificate), watcher.ctx(), log, cleanups,
                     [&failure](const Error& err) { failure.Tell(err); }};
  if (auto started = opts.startup(req); !started) {
    // A start cut short by a stop (a signal, or Delete while waiting for "connected")
    // ends as that stop, not as a failed start.
    if (watcher.ctx().Done()) return StoppedEarly(watcher);
    return started;
  }
  log.Warn("Daemon started");

  pollfd fds[3] = {
      {watcher.stopped_fd(), POLLIN, 0}, {signals::ShutdownSignal().fd(), POLLIN, 0}, {failure.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 3, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;  // cannot wait any more: stop as if asked
  }
  const bool signalled = (fds[0].revents & POLLIN) != 0;
  if (!signalled && (fds[1].revents & POLLIN) == 0) {
    if (std::optional<Error> err = failure.Get()) return Fail(*err);
  }
  LogStop(signalled);
  return {};
}

Status RunStart(const StartOptions& opts) {
  Status st = DaemonRun(opts);
  if (st) return st;
  const Error& err = st.error();
  auto is = [&err](const std::optional<Error>& known) { return known && vrkerr::SameError(err, *known); };
  if (vrkerr::SameError(err, vrkerr::ErrEnrollAgain) || is(opts.register_certificate_expired)) {
    return DaemonRun(opts);
  }
  if (is(opts.register_enrollment_deleted)) return {};
  return st;
}

}  // namespace orvel::agent::cmd
