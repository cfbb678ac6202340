/*
 * Holds a streaming session with gpsd on a background thread and publishes the latest position
 * from it. Start spawns Run, which dials, sends the watch request and then feeds received bytes
 * through a line cutter and a JSON parser into the stored report. The session's waits also poll an
 * eventfd that Stop writes, so a silent gpsd cannot hold up shutdown. One lock covers the thread's
 * life and another the report, so reading the position never waits for a start or a join.
 */
#include "orvel-edge/pkg/osi/device/gps/monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/text_forms.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::osi::gps {
namespace {

const edgef::Logger& MonitorLog() {
  static const edgef::Logger log("gps");
  return log;
}

constexpr std::string_view kWatch = "?WATCH={\"enable\":true,\"json\":true}\n";

// Waits for `events` on `fd` or for `wake_fd` to become readable. True when `fd` is
// ready; false when woken, or when `timeout` (negative: none) passed (errno ETIMEDOUT).
bool WaitFor(int fd, short events, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = wake_fd, .events = POLLIN, .revents = 0}};
  const nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) {
      // poll leaves errno alone on a timeout, so it is set here for DialError to name the cause.
      errno = ETIMEDOUT;
      return false;
    }
    // Checked before `fd`, so a steady flow of reports cannot delay a stop when both are ready.
    if (n == 2 && fds[1].revents != 0) {
      errno = ECANCELED;
      return false;
    }
    return true;
  }
}

Error DialError(uint16_t port, std::string_view step, int err) {
  std::string cause = err == ETIMEDOUT ? "i/o timeout" : err == ECANCELED ? "operation was canceled" : ErrnoText(err);
  if (err != ETIMEDOUT && err != ECANCELED) cause = std::string(step) + ": " + cause;
  return Errorf("dial tcp 127.0.0.1:{}: {}", port, cause);
}

bool SendAll(int fd, std::string_view data, int wake_fd) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, wake_fd, -1)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<UniqueFd> DialGpsd(uint16_t port, int wake_fd) {
  // Non-blocking, so that connect returns at once and the wait for it can be bounded and woken.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(DialError(port, "socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return Fail(DialError(port, "connect", errno));
  const int timeout_ms = static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count());
  if (!WaitFor(fd.get(), POLLOUT, wake_fd, timeout_ms)) return Fail(DialError(port, "connect", errno));
  int err = 0;
  socklen_t len = sizeof err;
  // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded, for example
  // ECONNREFUSED when nothing listens.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(DialError(port, "connect", err));
  return fd;
}

Monitor::Monitor(uint16_t port) : port_(port), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Monitor::~Monitor() { Stop(); }

void Monitor::Start() {
  std::lock_guard lock(run_mu_);
  // Both flags are tested and running_ is set under one lock, so concurrent calls create one
  // thread.
  if (running_ || stopped_) return;
  // The previous monitor has ended (it cleared running_ as its last step): reap it.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // Undone so that a later Start can try again.
    running_ = false;
    MonitorLog().Debug("failed to monitor GPS: {}", e.what());
  }
}

void Monitor::Stop() {
  {
    // Released before the join below: Run takes this lock as its last step, and holding it here
    // would deadlock.
    std::lock_guard lock(run_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  const uint64_t one = 1;
  // The counter is never read back, so the eventfd stays readable and a wake sent before the
  // thread polls is not missed.
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  // No Start touches thread_ once stopped_ is set.
  if (thread_.joinable()) thread_.join();
}

bool Monitor::Running() const {
  std::lock_guard lock(run_mu_);
  return running_;
}

Position Monitor::LastReport() const {
  std::lock_guard lock(report_mu_);
  return report_;
}

void Monitor::SetReport(Position p) {
  std::lock_guard lock(report_mu_);
  report_ = p;
}

void Monitor::Run() {
  auto fd = DialGpsd(port_, wake_.get());
  if (!fd) {
    Error err = Wrap(fd.error(), "failed to connect to GPSD: {}", fd.error());
    MonitorLog().Debug("failed to monitor GPS: {}", err);
  } else {
    Watch(fd->get());
  }
  fd = UniqueFd();  // the session closed before the report is cleared
  SetReport({});
  // Last, so whoever sees Running() turn false finds the report already cleared.
  std::lock_guard lock(run_mu_);
  running_ = false;
}

// Streams reports until gpsd ends the connection, it breaks, or Stop wakes us.
void Monitor::Watch(int fd) {
  if (!SendAll(fd, kWatch, wake_.get())) return;
  ReportReader reader;
  char buf[16 * 1024];
  for (;;) {
    if (!WaitFor(fd, POLLIN, wake_.get(), -1)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A socket reported ready can still have nothing to read, so EAGAIN means wait again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    // Each position report replaces the last one whole.
    reader.Feed(std::string_view(buf, static_cast<size_t>(n)), [this](const Position& p) { SetReport(p); });
  }
}

std::optional<Position> ParseReport(std::string_view line) {
  // With exceptions off, a broken line gives a discarded value, which is no object and so yields
  // nullopt.
  const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
  if (!report.is_object()) return std::nullopt;
  auto cls = report.find("class");
  if (cls == report.end() || *cls != "TPV") return std::nullopt;
  // A report without a fix has no position: its members read 0.
  auto number = [&report](const char* key) {
    auto it = report.find(key);
    // A value of another type counts as missing: "lat":"1" with "lon":2 gives 0, 2.
    return it != report.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  return Position{.latitude = number("lat"), .longitude = number("lon")};
}

void ReportReader::Feed(std::string_view bytes, const std::function<void(const Position&)>& on_position) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    // Tested before appending, so line_ never exceeds 65536 bytes: 65000 held plus 600 more starts
    // skipping.
    if (!skipping_ && line_.size() + part.size() > kMaxLine) {
      skipping_ = true;
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(line_);
    }
    if (!skipping_) line_.append(part);
    // No line feed yet: the piece stays in line_, or the skip stays on, for the next call.
    if (nl == std::string_view::npos) return;
    if (!skipping_) {
      if (auto p = ParseReport(line_)) on_position(*p);
    }
    line_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

}  // namespace orvel::edge::osi::gps
