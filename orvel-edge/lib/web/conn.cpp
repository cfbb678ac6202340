#include "orvel-edge/lib/web/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// GCC 12 warns about boost::optional inside Beast's parser (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text_forms.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/lib/web/multipart.h"
#include "orvel-edge/lib/web/pace_floor.h"
#include "orvel-edge/lib/web/wire.h"

namespace orvel::edge::web {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using namespace std::chrono_literals;

// ---- ConnSlot -------------------------------------------------------------------------

uint64_t ConnSlot::Open(int fd, uint32_t index, int wake) {
  orvel::MutexLock lock(mu_);
  fd_ = fd;
  index_ = index;
  // A wake-up meant for the worker's last connection (evicted as its request became
  // whole) must not end this one's first wait.
  wake_ = wake;
  if (wake_ >= 0 && std::exchange(woken_, false)) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
  }
  evicted_ = false;
  ++generation_;
  hung_up_ = false;
  has_cancel_ = false;
  since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  state_.store(State::kAwaiting, std::memory_order_release);
  // Key 0 is the watcher's own wake-up.
  return (static_cast<uint64_t>(index) + 1) << 32 | generation_;
}

void ConnSlot::Close(bool reset) {
  int fd;
  {
    orvel::MutexLock lock(mu_);
    fd = std::exchange(fd_, -1);
    wake_ = -1;
    ++generation_;  // a late hang-up event concerns the closed connection only
    cancel_ = {};
    has_cancel_ = false;
    stream_check_ = nullptr;
  }
  state_.store(State::kFree, std::memory_order_release);
  if (fd < 0) return;
  if (reset) {
    linger lg{1, 0};  // a reset, not an orderly end
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(fd);
}

bool ConnSlot::Move(State from, State to) {
  if (!state_.compare_exchange_strong(from, to, std::memory_order_acq_rel)) return false;
  since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}

void ConnSlot::SetRequestCancel(orvel::Context::CancelFunc cancel) {
  bool gone;
  {
    orvel::MutexLock lock(mu_);
    cancel_ = cancel;
    has_cancel_ = true;
    gone = hung_up_;
  }
  if (gone) cancel();
}

void ConnSlot::ClearRequestCancel() {
  orvel::MutexLock lock(mu_);
  cancel_ = {};
  has_cancel_ = false;
}

void ConnSlot::ShutdownLocked() {
  // Wakes the worker from any wait on the socket; the worker closes it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ConnSlot::Evict() {
  // Decided and done under the lock that Open takes: between the two, the worker could
  // close this connection, take the next one and start its request, which would be cut.
  orvel::MutexLock lock(mu_);
  // What a draining connection has yet to read is a body nobody wants.
  State from = State::kDraining;
  if (state_.compare_exchange_strong(from, State::kClosing, std::memory_order_acq_rel)) {
    evicted_ = true;
    ShutdownLocked();
    return true;
  }
  if (HasUnreadLocked()) return false;
  from = State::kAwaiting;
  if (!state_.compare_exchange_strong(from, State::kEvicted, std::memory_order_acq_rel)) return false;
  evicted_ = true;
  // Only the worker knows whether it has begun to read a request, and only it writes on
  // its connection: it is woken to answer that, or to close. The socket stays as it is:
  // what its client (nginx, passing a body on as it comes) still sends is taken until
  // the answer is out, rather than refused, which nginx, not yet having read the
  // answer, would tell its client as an unreachable daemon.
  // A worker blocked in its wait for a next request's first byte has none to answer:
  // the socket is shut down to wake it, and it closes.
  if (idle_wait_) {
    ShutdownLocked();
  } else if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    woken_ = true;
  } else if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RD);  // the worker still wakes, to the end of its input
  }
  return true;
}

bool ConnSlot::WasEvicted() {
  orvel::MutexLock lock(mu_);
  return evicted_;
}

bool ConnSlot::BeginIdleWait() {
  orvel::MutexLock lock(mu_);
  if (evicted_) return false;
  idle_wait_ = true;
  return true;
}

void ConnSlot::EndIdleWait() {
  orvel::MutexLock lock(mu_);
  idle_wait_ = false;
}

bool ConnSlot::HasUnread() {
  orvel::MutexLock lock(mu_);
  return HasUnreadLocked();
}

bool ConnSlot::HasUnreadLocked() {
  if (fd_ < 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

void ConnSlot::Cut() {
  orvel::Context::CancelFunc cancel;
  {
    orvel::MutexLock lock(mu_);
    if (fd_ < 0) return;
    state_.store(State::kClosing, std::memory_order_release);
    ShutdownLocked();
    if (has_cancel_) cancel = cancel_;
  }
  cancel();
}

void ConnSlot::CancelRequest() {
  orvel::Context::CancelFunc cancel;
  {
    orvel::MutexLock lock(mu_);
    if (!has_cancel_) return;
    cancel = cancel_;
  }
  cancel();
}

void ConnSlot::OnHangUp(uint64_t key) {
  orvel::Context::CancelFunc cancel;
  {
    orvel::MutexLock lock(mu_);
    if (fd_ < 0 || static_cast<uint32_t>(key) != generation_ || (key >> 32) != index_ + 1) return;
    hung_up_ = true;
    if (!has_cancel_) return;
    cancel = cancel_;
  }
  cancel();
}

void ConnSlot::SetStreamCheck(StreamCheck check) {
  orvel::MutexLock lock(mu_);
  stream_check_ = std::move(check);
  ++stream_serial_;
}

void ConnSlot::ClearStreamCheck() {
  orvel::MutexLock lock(mu_);
  stream_check_ = nullptr;
}

std::pair<StreamCheck, uint64_t> ConnSlot::StreamCheckNow() {
  orvel::MutexLock lock(mu_);
  return {stream_check_, stream_serial_};
}

void ConnSlot::CancelStream(uint64_t serial) {
  orvel::Context::CancelFunc cancel;
  {
    orvel::MutexLock lock(mu_);
    if (!stream_check_ || serial != stream_serial_ || !has_cancel_) return;
    cancel = cancel_;
  }
  cancel();
}

namespace {

// Bytes of an unread body the server reads after the handler so that the connection
// can serve the next request; a longer rest closes the connection instead.
constexpr uint64_t kMaxPostHandlerDrain = 256 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the
// answer is not lost to a reset, and how much it reads at most.
constexpr auto kLingerTime = 500ms;
constexpr size_t kLingerBytes = 8 << 20;
// Reads take at least this much room in the input buffer.
constexpr size_t kSocketReadChunk = 16 * 1024;
// What the input buffer keeps between connections.
constexpr size_t kKeptBuffer = 64 * 1024;

const Error ErrBodyTooLarge = Error::New("request body too large");
// What a body may hold in memory without a share of the body memory
// (ServerOptions::body_memory): as much as a request header, which every connection may
// hold anyway.
constexpr uint64_t kFreeBodyBytes = 64 * 1024;
// The most body bytes taken from the socket at once into a body held in memory.
constexpr size_t kBodyChunk = 64 * 1024;
// The refusals of each kind of long exchange (ConnHost::LongKind), and of the other
// shares: beyond the places of all, and beyond those of one client.
struct LongRefusals {
  Error all, client;

  // The refusal that `a` (not kAdmitted) calls for.
  const Error& Of(ConnHost::LongAdmission a) const {
    return a == ConnHost::LongAdmission::kClientFull ? client : all;
  }
};
const LongRefusals kLongRefusals[] = {
    {Error::New("too many long answers at once, try again later"),
     Error::New("too many long answers of this client, try again later")},
    {Error::New("too many live streams at once, try again later"),
     Error::New("too many live streams of this client, try again later")},
    {Error::New("too many uploads at once, try again later"),
     Error::New("too many uploads of this client, try again later")},
};
// When a refused long exchange may try again: long ones end when their clients have
// taken or sent them, or go.
constexpr std::string_view kLongRetryAfter = "5";
// The refusals of a body for want of body memory, and when it may try again: bodies held
// in memory end with their requests, which are answered at once.
const LongRefusals kBodyMemoryRefusals = {Error::New("too many request bodies at once, try again later"),
                                          Error::New("too many request bodies of this client, try again later")};
constexpr std::string_view kBodyRetryAfter = "2";
// The refusals of a request of an account for want of a request slot open to it (past
// those of all accounts, past its own share), and when it may try again: the requests
// that hold the slots are mostly answered at once (those that wait for their clients
// give their slots up).
const LongRefusals kSlotShareRefusals = {Error::New("too many requests at once, try again later"),
                                         Error::New("too many requests of this client at once, try again later")};
constexpr std::string_view kSlotRetryAfter = "2";
// The refusals of an upload for want of room in the upload spool (ServerOptions::
// spool_budget), and when it may try again: uploads give their room back as their
// clients finish sending them, or fall behind and are cut.
const LongRefusals kSpoolRefusals = {Error::New("not enough room for uploads at once, try again later"),
                                     Error::New("not enough room for the uploads of this client, try again later")};
constexpr std::string_view kSpoolRetryAfter = "5";
// An upload larger than the part of the spool open to its client: it could never fit.
const Error ErrUploadTooLarge = Error::New("upload too large for the room left on the device");
// The steps in which an upload takes room in the spool as its files grow.
constexpr uint64_t kSpoolStep = 1 << 20;
// How often a refusal for want of a request slot is logged: a crowd is refused by the
// thousand a second, and the log that tells of it must not grow with it.
constexpr auto kSlotRefusalLogPeriod = std::chrono::seconds(10);
// How long the refusal of a request evicted at the connection cap may wait for room in
// its socket: it is small, and a client still sending its request has taken its earlier
// answers, so it goes at once; one that takes nothing is not waited for, since a client
// waits at the cap for the connection to close.
constexpr auto kEvictedAnswerWait = 100ms;

// Milliseconds until `deadline` for poll: 0 once it has passed, at least 1 before.
int PollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Waits until `fd` is ready for `events` (or failed: the next call reports how);
// false when the deadline passed first.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int ms = PollTimeout(deadline);
    if (ms == 0) return false;
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, ms);
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
  }
}

enum class Wait { kReady, kWoken, kTimeout };

// Waits until `fd` has bytes to read (or failed), or `wake` (an eventfd; -1: none) is
// set.
Wait WaitReadable(int fd, int wake, Clock::time_point deadline) {
  while (true) {
    int ms = PollTimeout(deadline);
    if (ms == 0) return Wait::kTimeout;
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(pfds, wake >= 0 ? 2 : 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && pfds[1].revents != 0 && wake >= 0) return Wait::kWoken;
    if (r != 0) return Wait::kReady;
  }
}

}  // namespace


namespace {

using conn_internal::PaceFloor;

// Sends all of `iov`; false when the peer is gone, accepted nothing for `timeout`, or
// made the send wait until it fell behind `pace`.
bool SendAll(int fd, iovec* iov, size_t count, std::chrono::milliseconds timeout, PaceFloor* pace = nullptr) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const Clock::time_point began = Clock::now();
      Clock::time_point until = began + timeout;
      if (pace != nullptr) {
        if (pace->Behind()) return false;
        until = std::min(until, began + std::chrono::ceil<std::chrono::milliseconds>(pace->Allowance()));
      }
      const bool ready = WaitReady(fd, POLLOUT, until);
      if (pace != nullptr) pace->Waited(Clock::now() - began);
      if (ready) continue;
      return false;
    }
    if (pace != nullptr) pace->Took(static_cast<uint64_t>(n));
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool SendAll(int fd, std::string_view a, std::string_view b, std::chrono::milliseconds timeout) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  return SendAll(fd, iov, b.empty() ? 1 : 2, timeout);
}

}  // namespace

// The types that Connection::Impl holds by value live in a named namespace: a member of
// the exported Connection may not hold a type of this file's anonymous namespace (g++
// reports that once the file is compiled as part of a larger one, as a unity build does).
namespace conn_internal {

// The bytes received and not yet parsed.
class InputBuffer {
 public:
  std::string_view Data() const { return {buf_.data() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `min` more bytes after the data.
  std::pair<char*, size_t> Space(size_t min) {
    if (buf_.size() - end_ < min && begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < min) buf_.resize(std::max(buf_.size() * 2, end_ + min));
    return {buf_.data() + end_, buf_.size() - end_};
  }
  void Commit(size_t n) { end_ += n; }
  void Clear() {
    begin_ = end_ = 0;
    if (buf_.size() > kKeptBuffer) std::vector<char>().swap(buf_);
  }

 private:
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

// Beast's request parser writing straight into our Request: no field container of its
// own, and body bytes go where the reader of the moment wants them.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // Where the body bytes of the next put() go.
  void SinkTo(char* p, size_t n) {
    dst_ = p;
    room_ = n;
    sunk_ = 0;
  }
  size_t sunk() const { return sunk_; }
  // A Transfer-Encoding that names codings we do not decode (501 rather than 400).
  bool unsupported_coding() const { return unsupported_coding_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (f == bhttp::field::transfer_encoding) {
      ++codings_;
      coding_.assign(value.data(), value.size());
    }
    req_.headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  // A body is framed by exactly one "Transfer-Encoding: chunked" or by Content-Length:
  // anything else could be read differently by a proxy in front, and a body taken for
  // none would run as a request of its own.
  void on_header_impl(error_code& ec) override {
    if (codings_ == 0 || (codings_ == 1 && EqualFold(TrimBlanks(coding_), "chunked"))) return;
    ec = bhttp::error::bad_transfer_encoding;
    if (codings_ > 1) return;
    std::string_view rest = coding_;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view token = TrimBlanks(rest.substr(0, comma));
      if (token.empty()) return;
      for (char c : token) {
        if (!IsHttpTokenChar(c)) return;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    unsupported_coding_ = true;
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return Sink(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return Sink(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Sink(boost::beast::string_view body, error_code& ec) {
    size_t n = std::min(room_, body.size());
    if (n == 0) {
      ec = bhttp::error::need_buffer;  // the reader's room is full: come back later
      return 0;
    }
    std::memcpy(dst_, body.data(), n);
    dst_ += n;
    room_ -= n;
    sunk_ += n;
    return n;
  }

  Request& req_;
  char* dst_ = nullptr;
  size_t room_ = 0;
  size_t sunk_ = 0;
  int codings_ = 0;
  std::string coding_;
  bool unsupported_coding_ = false;
};

}  // namespace conn_internal

namespace {

// The path and query of a request-target; false for a target the server refuses.
bool ParseTarget(Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    return true;
  }
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t authority = t.find("//") + 2;
    size_t slash = t.find_first_of("/?", authority);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (t.front() == '?') {
      req.raw_query = std::string(t.substr(1));
      req.path = "/";
      return true;
    }
  }
  if (t.empty() || t.front() != '/') return false;
  size_t q = t.find('?');
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  auto decoded = PathUnescape(t.substr(0, q));
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

// The body writer of a Stream or Chunked answer. Its head may be held back together
// with the first `hold` bytes of the body: the first write past them calls `start`,
// which sends the head (or refuses the answer: the writer then fails), and what was
// held follows as one chunk. A body that ends within them is left for the connection to
// send whole (held()). A client that falls behind `pace` fails the writer, and so does a
// write that would take the body past its declared `length`.
class ConnStreamWriter final : public StreamWriter {
 public:
  using Start = std::function<bool()>;
  // Without `start`, the head has gone out already.
  ConnStreamWriter(int fd, bool chunked, orvel::Context ctx, orvel::Context::CancelFunc cancel,
                   std::chrono::milliseconds timeout, size_t hold = 0, Start start = nullptr, PaceFloor pace = {},
                   std::optional<uint64_t> length = std::nullopt)
      : fd_(fd),
        chunked_(chunked),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        timeout_(timeout),
        hold_(hold),
        start_(std::move(start)),
        started_(!start_),
        pace_(pace),
        length_(length) {}

  bool Write(std::string_view data) override {
    orvel::MutexLock lock(mu_);
    if (failed_ || ctx_.Done()) return false;
    if (data.empty()) return true;  // an empty chunk would end the body
    if (length_ && data.size() > *length_ - written_) {
      overran_ = true;
      return FailLocked();
    }
    written_ += data.size();
    if (!started_) {
      if (held_.size() + data.size() <= hold_) {
        held_.append(data);
        return true;
      }
      started_ = true;
      if (!start_() || (!held_.empty() && !SendLocked(held_))) return FailLocked();
      std::string().swap(held_);
    }
    return SendLocked(data) || FailLocked();
  }

  const orvel::Context& Done() const override { return ctx_; }

  bool failed() const {
    orvel::MutexLock lock(mu_);
    return failed_;
  }
  // Whether the head has gone out; until then the body so far is held().
  bool started() const {
    orvel::MutexLock lock(mu_);
    return started_;
  }
  const std::string& held() const ORVEL_NO_THREAD_SAFETY_ANALYSIS { return held_; }  // once the producer returned
  // Whether the writer failed because the client fell behind the pace asked of it.
  bool behind() const {
    orvel::MutexLock lock(mu_);
    return behind_;
  }
  // Whether the writer failed at a write past the declared length.
  bool overran() const {
    orvel::MutexLock lock(mu_);
    return overran_;
  }
  // The body's bytes that the producer wrote (those of a failed write left out).
  uint64_t written() const {
    orvel::MutexLock lock(mu_);
    return written_;
  }

 private:
  bool SendLocked(std::string_view data) ORVEL_REQUIRES(mu_) {
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    iovec iov[3] = {{size_line, static_cast<size_t>(n)},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
    return SendAll(fd_, chunked_ ? iov : iov + 1, chunked_ ? 3 : 1, timeout_, pace_.active() ? &pace_ : nullptr);
  }
  bool FailLocked() ORVEL_REQUIRES(mu_) {
    failed_ = true;
    behind_ = pace_.Behind();
    cancel_();
    return false;
  }

  mutable orvel::Mutex mu_;  // one writer of the socket at a time
  int fd_;
  bool chunked_;
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  std::chrono::milliseconds timeout_;
  const size_t hold_;
  const Start start_;
  bool started_ ORVEL_GUARDED_BY(mu_);
  std::string held_ ORVEL_GUARDED_BY(mu_);
  bool failed_ ORVEL_GUARDED_BY(mu_) = false;
  PaceFloor pace_ ORVEL_GUARDED_BY(mu_);
  bool behind_ ORVEL_GUARDED_BY(mu_) = false;
  const std::optional<uint64_t> length_;
  uint64_t written_ ORVEL_GUARDED_BY(mu_) = 0;
  bool overran_ ORVEL_GUARDED_BY(mu_) = false;
};

}  // namespace

std::string SpoolRoot(const ServerOptions& opt) {
  if (!opt.spool_dir.empty()) return opt.spool_dir;
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

void SetSocketTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// ---- Connection -----------------------------------------------------------------------

struct Connection::Impl {
  // kEvicted: the connection was evicted at the cap (ConnSlot::Evict).
  enum class Read { kData, kEof, kTimeout, kError, kEvicted };

  Impl(ConnHost& h, ConnSlot& s, const Router& r, const ServerOptions& o)
      : host(h), slot(s), router(r), opt(o), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ConnHost& host;
  ConnSlot& slot;
  const Router& router;
  const ServerOptions& opt;
  // Set when the connection is evicted at the cap, to wake the worker's waits for a
  // request's bytes; the worker's for its life.
  UniqueFd wake;

  // Per connection.
  int fd = -1;
  conn_internal::InputBuffer in;
  bool send_timeout_set = false;  // SO_SNDTIMEO holds the write time-out
  int64_t peer_pid = 0;           // of the connection (Request::peer_pid)
  // A place among the long exchanges, held while one is written or read.
  struct LongPlace {
    bool taken = false;
    std::optional<Error> refusal;  // none was free: the answer is 503 instead
    ConnHost::LongKind kind = ConnHost::LongKind::kAnswer;
    std::string key;
  };

  // Per request.
  Request req;
  std::optional<conn_internal::RequestParser> parser;
  bool expect_continue = false;
  bool sent_continue = false;
  bool malformed_body = false;  // the body broke its framing (a bad chunk)
  bool form_cut = false;        // the form's reading stopped at a file-part limit
  bool reading_form = false;    // the handler is reading a multipart body
  LongPlace upload;             // held while an upload is waited for, to the answer's end
  // Past it, no wait for more body bytes begins (the rest of a body left unread).
  std::optional<Clock::time_point> body_deadline;
  uint64_t body_read = 0;
  std::string head;  // the answer's status line and fields
  std::optional<MediaType> media;  // of the request's body
  std::string spool_dir;           // the form's spooled files, when it was read
  // Held of the upload spool (ServerOptions::spool_budget) for the form's files, of it
  // written to disk (counted as each write begins), and by whom.
  uint64_t spool_held = 0;
  uint64_t spool_written = 0;
  std::string spool_key;
  bool sent_whole = false;         // the answer went out whole (Response::OnSent)
  bool routed = true;              // a route takes the request (Router::Takes)
  uint64_t body_memory = 0;        // held of ServerOptions::body_memory for the body
  PaceFloor body_pace;             // under the pace of the body as a whole
  // The account whose share of the request slots the request takes
  // (ServerOptions::slot_account; "": none): wanted from its header to its answer's end
  // (but while a body read into memory arrives), held while it also holds its slot.
  std::string slot_account;
  bool slot_share_wanted = false;
  bool slot_share_held = false;
  // Who the request's client is, once asked (Client()).
  std::optional<AnswerClient> client;
  // Why the reading of the body ended before the body did: its client stopped sending
  // (or fell behind the pace), or went, or the connection was evicted at the cap.
  enum class Cut { kNone, kTimeout, kGone, kEvicted };
  Cut body_cut = Cut::kNone;
  // The server's own answer in place of the handler's, decided while the handler read
  // its body: a refusal for capacity, or an upload cut.
  struct Instead {
    int status;
    Error error;
    std::string_view retry_after;
  };
  std::optional<Instead> instead;

  // ---- reading ----------------------------------------------------------------------

  // Receives more bytes, waiting for them until `deadline` at most. A connection
  // evicted meanwhile ends the wait (kEvicted), with what had come taken: the client
  // may have begun a request just as the connection was chosen.
  Read Fill(Clock::time_point deadline) {
    auto [p, n] = in.Space(kSocketReadChunk);
    bool woken = false;
    while (true) {
      ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
      if (got > 0) {
        in.Commit(static_cast<size_t>(got));
        return woken ? Read::kEvicted : Read::kData;
      }
      if (got == 0) return Evicted() ? Read::kEvicted : Read::kEof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Evicted() ? Read::kEvicted : Read::kError;
      if (woken) return Read::kEvicted;
      switch (WaitReadable(fd, wake.get(), deadline)) {
        case Wait::kReady: break;
        case Wait::kTimeout: return Read::kTimeout;
        case Wait::kWoken: woken = true; break;
      }
    }
  }

  // Takes a next request's first bytes, waiting for them up to the keep-alive time-out.
  // The wait is a poll for input rather than a blocking receive: a thread blocked in a
  // receive on a local socket is woken each time its peer takes bytes from it (the room
  // to write is told on the same queue), so nginx's every read of an answer would wake
  // it for nothing, at the cost of a wake-up on nginx's side; a poll for input sleeps
  // through those.
  Read FillIdle() {
    if (!slot.BeginIdleWait()) return Read::kEvicted;
    const auto deadline = Clock::now() + opt.idle_timeout;
    auto [p, n] = in.Space(kSocketReadChunk);
    ssize_t got = -1;
    int err = EAGAIN;
    do {
      got = ::recv(fd, p, n, MSG_DONTWAIT);
      err = errno;
      if (got >= 0 || (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)) break;
    } while (WaitReady(fd, POLLIN, deadline));
    slot.EndIdleWait();
    if (got > 0) {
      in.Commit(static_cast<size_t>(got));
      return Read::kData;
    }
    if (Evicted()) return Read::kEvicted;
    if (got == 0) return Read::kEof;
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR ? Read::kTimeout : Read::kError;
  }

  // The socket's own time-outs serve the blocking calls, set once per connection and
  // only when needed.
  void SetSendTimeout() {
    if (!send_timeout_set) SetSocketTimeout(fd, SO_SNDTIMEO, opt.write_timeout);
    send_timeout_set = true;
  }

  // kEvicted: the connection was evicted at the cap (ConnSlot::Evict) once bytes of the
  // header had come.
  enum class Header { kOk, kGone, kEvicted, kTooLarge, kBad, kUnsupported };

  // Reads the request header. The first request's header must arrive within the
  // header time-out of the accept; a later one may wait the keep-alive time-out for its
  // first byte, then has the header time-out from there.
  Header ReadHeader(bool first, Clock::time_point accepted) {
    std::optional<Clock::time_point> deadline;
    if (first) {
      deadline = accepted + opt.read_header_timeout;
    } else if (in.size() > 0) {
      deadline = Clock::now() + opt.read_header_timeout;
    }
    while (true) {
      if (in.size() > 0) {
        error_code ec;
        parser->SinkTo(nullptr, 0);
        size_t used = parser->put(boost::asio::buffer(in.Data().data(), in.size()), ec);
        in.Consume(used);
        if (parser->is_header_done()) {
          // The header is whole; what follows (need_more, need_buffer) concerns the body.
          if (!ec || ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) return Header::kOk;
        }
        if (ec && ec != bhttp::error::need_more) {
          if (ec == bhttp::error::header_limit) return Header::kTooLarge;
          if (ec == bhttp::error::bad_transfer_encoding && parser->unsupported_coding()) return Header::kUnsupported;
          return Header::kBad;
        }
      }
      Read r;
      if (deadline) {
        r = Fill(*deadline);
      } else {
        r = FillIdle();
        deadline = Clock::now() + opt.read_header_timeout;
      }
      if (r == Read::kData) continue;
      // A connection evicted between requests, before a byte of the next one, just
      // closes: its client (nginx, keeping it open between requests) has nothing to be
      // told and opens another.
      return r == Read::kEvicted && in.size() > 0 ? Header::kEvicted : Header::kGone;
    }
  }

  // Reads up to `n` body bytes into `p`; 0 at the end of the body. Each wait for more
  // bytes is bounded by the body time-out (an upload's by its own), and all of them
  // together by the body's pace, so a client that stops sending, or sends a byte now and
  // then, cannot hold its connection. A failure notes why the body was cut (body_cut).
  Result<size_t> ReadBody(char* p, size_t n, uint64_t limit) {
    if (parser->is_done() || n == 0) return size_t{0};
    if (expect_continue && !sent_continue) {
      sent_continue = true;
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", {}, opt.write_timeout)) {
        return Fail(Error::New("write: broken pipe"));
      }
    }
    while (true) {
      if (in.size() > 0) {
        error_code ec;
        parser->SinkTo(p, n);
        size_t used = parser->put(boost::asio::buffer(in.Data().data(), in.size()), ec);
        in.Consume(used);
        size_t got = parser->sunk();
        parser->SinkTo(nullptr, 0);
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
          malformed_body = true;
          return Fail(Error::New(ec.message()));
        }
        if (got > 0) {
          body_read += got;
          body_pace.Took(got);
          if (limit > 0 && body_read > limit) return Fail(ErrBodyTooLarge);
          return got;
        }
        if (parser->is_done()) return size_t{0};
        // What is buffered is one unfinished line of the chunk framing (a chunk's size
        // and extensions, or the trailer), which the parser holds whole: it may be as
        // long as a request header, or the buffer would grow with all the client sends.
        if (in.size() > opt.max_header_bytes) {
          malformed_body = true;
          return Fail(Error::New("chunk header or trailer too large"));
        }
      }
      Read got_more = Fill(Clock::now());  // what has arrived already, without a wait
      if (got_more == Read::kTimeout) {
        // An upload that must be waited for waits in a place of its own.
        if (reading_form && !upload.taken) {
          if (std::optional<Error> refusal = TakePlace(upload, ConnHost::LongKind::kUpload)) return Fail(*refusal);
        }
        // An upload waits as long as nginx waits for its client; every body as a whole
        // no longer than its pace allows.
        const Clock::time_point began = Clock::now();
        Clock::time_point until = began + (reading_form ? opt.read_upload_timeout : opt.read_body_timeout);
        if (body_deadline) until = std::min(until, *body_deadline);
        if (body_pace.active()) {
          until = std::min(until, began + std::chrono::ceil<std::chrono::milliseconds>(
                                              std::max(body_pace.Allowance(), Clock::duration::zero())));
        }
        got_more = Fill(until);
        body_pace.Waited(Clock::now() - began);
      }
      switch (got_more) {
        case Read::kData: break;
        case Read::kEof:
          body_cut = Cut::kGone;
          return Fail(Error::New("unexpected EOF"));
        case Read::kTimeout:
          body_cut = Cut::kTimeout;
          return Fail(Error::New("i/o timeout"));
        case Read::kError:
          body_cut = Cut::kGone;
          return Fail(Errorf("read: {}", ErrnoText(errno)));
        case Read::kEvicted:
          body_cut = Cut::kEvicted;
          return Fail(Error::New("evicted at the connection cap"));
      }
    }
  }

  // ---- writing ----------------------------------------------------------------------

  // The status line and fields of an answer in `head`: the handler's fields (without
  // those the server sets itself), the content type, the date, `extra`, and the
  // connection's fate.
  void BuildHead(int status, const Headers* fields, std::string_view content_type,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> extra, Outcome& out) {
    head.clear();
    AppendStatusLine(head, status);
    bool has_date = false;
    std::string_view connection;
    if (fields != nullptr) {
      for (const auto& [k, v] : fields->All()) {
        if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
        if (EqualFold(k, "Connection")) {
          connection = v;
          continue;
        }
        if (!content_type.empty() && EqualFold(k, "Content-Type")) continue;
        has_date = has_date || EqualFold(k, "Date");
        AppendField(head, k, v);
      }
    }
    if (!content_type.empty()) AppendField(head, "Content-Type", content_type);
    if (!has_date) AppendField(head, "Date", DateNow());
    for (const auto& [k, v] : extra) AppendField(head, k, v);
    // A handler may ask for the connection to end with its answer.
    if (EqualFold(TrimBlanks(connection), "close") && out == Outcome::kKeep) out = Outcome::kClose;
    if (out != Outcome::kKeep) {
      AppendField(head, "Connection", "close");
    } else if (!connection.empty()) {
      AppendField(head, "Connection", connection);
    } else if (req.version < 11) {
      AppendField(head, "Connection", "keep-alive");
    }
    head += "\r\n";
  }

  // An answer of the server itself, before or instead of the router; the connection
  // ends after it. It waits at most `wait` for room in the socket (0: the write time-out).
  void SendSimple(int status, std::string_view content_type, std::string_view body,
                  std::string_view retry_after = {}, std::chrono::milliseconds wait = {}) {
    Outcome out = Outcome::kClose;
    std::string length = std::to_string(body.size());
    if (retry_after.empty()) {
      BuildHead(status, nullptr, content_type, {{"Content-Length", length}}, out);
    } else {
      BuildHead(status, nullptr, content_type, {{"Content-Length", length}, {"Retry-After", retry_after}}, out);
    }
    SendAll(fd, head, body, wait > std::chrono::milliseconds::zero() ? wait : opt.write_timeout);
  }

  void SendEnvelope(int status, const Error& e, std::string_view retry_after = {},
                    std::chrono::milliseconds wait = {}) {
    nlohmann::ordered_json body;
    body["error"]["code"] = status;
    body["error"]["message"] = e.message();
    SendSimple(status, "application/json; charset=utf-8", JsonMarshal(body), retry_after, wait);
  }

  Outcome WriteResponse(Response& res, const orvel::Context& ctx, const orvel::Context::CancelFunc& cancel, Outcome out) {
    int status = res.status_ == 0 ? 200 : res.status_;
    if (status < 100 || status > 999) {
      host.Log(fmt::format("http: invalid status code {} for {} {}", status, req.method, RedactQueryToken(req.target)));
      status = 500;
    }
    bool head_only = req.method == "HEAD";
    bool bodyless = status < 200 || status == 204 || status == 304;
    switch (res.kind_) {
      case Response::Kind::kFile:
        return WriteFile(res, status, out, head_only);
      case Response::Kind::kStream:
        return WriteStream(res, status, ctx, cancel, out, head_only, bodyless);
      case Response::Kind::kNone:
      case Response::Kind::kBody:
        break;
    }
    std::string length = std::to_string(res.body_.size());
    if (bodyless) {
      BuildHead(status, &res.headers, res.content_type_, {}, out);
    } else {
      BuildHead(status, &res.headers, res.content_type_, {{"Content-Length", length}}, out);
    }
    std::string_view body = head_only || bodyless ? std::string_view() : std::string_view(res.body_);
    if (!SendAll(fd, head, body, opt.write_timeout)) return Outcome::kClose;
    sent_whole = true;
    return out;
  }

  Outcome WriteFileError(int err, const Response& res, Outcome out, bool head_only) {
    host.Log(fmt::format("http: serving file {}: {}", res.file_, ErrnoText(err)));
    int code = 500;
    std::string_view text = "500 Internal Server Error";
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) {
      code = 404;
      text = "404 page not found";
    } else if (err == EACCES || err == EPERM) {
      code = 403;
      text = "403 Forbidden";
    }
    return SendShort(code, nullptr, "text/plain; charset=utf-8", {{"Content-Length", std::to_string(text.size())}},
                     text, out, head_only);
  }

  // A short answer of the server's own in place of a file (an error, 304, 416).
  Outcome SendShort(int status, const Headers* fields, std::string_view type,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> extra, std::string_view body,
                    Outcome out, bool head_only) {
    BuildHead(status, fields, type, extra, out);
    return SendAll(fd, head, head_only ? std::string_view() : body, opt.write_timeout) ? out : Outcome::kClose;
  }

  Outcome WriteFile(const Response& res, int status, Outcome out, bool head_only) {
    UniqueFd file(::open(res.file_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid()) return WriteFileError(errno, res, out, head_only);
    if (::fstat(file.get(), &st) != 0) return WriteFileError(errno, res, out, head_only);
    if (!S_ISREG(st.st_mode)) return WriteFileError(EISDIR, res, out, head_only);

    uint64_t size = static_cast<uint64_t>(st.st_size);
    ByteRange part{0, size};
    std::string type = res.content_type_.empty() && !res.headers.Has("Content-Type") ? "application/octet-stream"
                                                                                      : res.content_type_;
    std::string length = std::to_string(size);
    if (status != 200 || (req.method != "GET" && !head_only) || res.one_off_file_) {
      BuildHead(status, &res.headers, type, {{"Content-Length", length}}, out);
      return SendFile(file.get(), res, part, out, head_only);
    }
    // A whole download may be conditional or ranged.
    std::string modified = HttpDate(std::chrono::system_clock::from_time_t(st.st_mtime));
    std::string range = req.Header("Range");
    if (range.empty()) {
      std::string since = req.Header("If-Modified-Since");
      if (auto t = ParseHttpDate(since); !since.empty() && t && st.st_mtime <= *t) {
        Headers fields = res.headers;
        fields.Del("Content-Type");
        return SendShort(304, &fields, "", {{"Last-Modified", modified}, {"Accept-Ranges", "bytes"}}, {}, out, true);
      }
    } else if (!req.headers.Has("If-Range")) {
      auto r = ParseRange(range, size);
      if (!r) {
        std::string text = r.error().message();
        return SendShort(416, nullptr, "text/plain; charset=utf-8",
                         {{"Content-Range", fmt::format("bytes */{}", size)}, {"Content-Length", std::to_string(text.size())}},
                         text, out, head_only);
      }
      if (*r) {
        part = **r;
        std::string content_range = fmt::format("bytes {}-{}/{}", part.start, part.start + part.length - 1, size);
        length = std::to_string(part.length);
        BuildHead(206, &res.headers, type,
                  {{"Last-Modified", modified}, {"Accept-Ranges", "bytes"}, {"Content-Range", content_range},
                   {"Content-Length", length}},
                  out);
        return SendFile(file.get(), res, part, out, head_only);
      }
    }
    BuildHead(status, &res.headers, type,
              {{"Last-Modified", modified}, {"Accept-Ranges", "bytes"}, {"Content-Length", length}}, out);
    return SendFile(file.get(), res, part, out, head_only);
  }

  // Sends `head`, then `part` of the file: as a long answer when the socket cannot take
  // it at once.
  Outcome SendFile(int file, const Response& res, ByteRange part, Outcome out, bool head_only) {
    LongPlace place;
    if (!head_only && part.length > opt.max_quick_answer_bytes &&
        !BeginLongAnswer(place, ConnHost::LongKind::kAnswer)) {
      return Outcome::kClose;
    }
    return GivePlace(place, SendFileBody(file, res, part, out, head_only));
  }

  Outcome SendFileBody(int file, const Response& res, ByteRange part, Outcome out, bool head_only) {
    if (!SendAll(fd, head, {}, opt.write_timeout)) return Outcome::kClose;
    if (head_only) {
      sent_whole = true;
      return out;
    }
    PaceFloor pace = PaceOf(res);
    off_t off = static_cast<off_t>(part.start);
    uint64_t left = part.length;
    while (left > 0) {
      if (pace.active()) {
        // Each send waits no longer than the client may take before it falls behind.
        if (pace.Behind()) return CutForPace();
        const auto allowance = std::chrono::ceil<std::chrono::milliseconds>(pace.Allowance());
        SetSocketTimeout(fd, SO_SNDTIMEO, std::min(allowance, opt.write_timeout));
        send_timeout_set = false;
      } else {
        SetSendTimeout();
      }
      const Clock::time_point began = Clock::now();
      ssize_t n = ::sendfile(fd, file, &off, static_cast<size_t>(std::min<uint64_t>(left, 1 << 20)));
      const int err = errno;
      pace.Waited(Clock::now() - began);
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        pace.Took(static_cast<uint64_t>(n));
        continue;
      }
      if (n < 0 && err == EINTR) continue;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK) && pace.Behind()) return CutForPace();
      // The file shrank, a read failed, or the client is gone or stalled (the send
      // time-out passed): the answer cannot be completed, and the client must not take
      // it for whole.
      if (n == 0) host.Log(fmt::format("http: serving file {}: file ended early", res.file_));
      return Outcome::kAbort;
    }
    sent_whole = true;
    return out;
  }

  // The floor under the pace of an answer that ends: its own, else the server's. A
  // stream has no end that its client could be expected to reach.
  PaceFloor PaceOf(const Response& res) const {
    if (res.kind_ == Response::Kind::kStream && res.open_ended()) return {};
    return PaceFloor(res.pace_ ? *res.pace_ : opt.answer_pace);
  }

  // A client that fell behind the pace its answer asks: the answer is cut, so that it
  // reads as broken, and its place goes back.
  Outcome CutForPace() {
    host.Log(fmt::format("http: {} {}: the client fell behind the pace its answer needs; cut", req.method,
                         RedactQueryToken(req.target)));
    return Outcome::kAbort;
  }

  // Takes a place of `kind` for the request's client and gives the connection's request
  // slot up; the refusal when there is none (the place then reads refused). A
  // connection that holds a place already (an upload's) goes on in it.
  std::optional<Error> TakePlace(LongPlace& place, ConnHost::LongKind kind) {
    if (!slot.counted) return std::nullopt;
    const AnswerClient& client = Client();
    if (ConnHost::LongAdmission a = host.BeginLong(kind, client); a != ConnHost::LongAdmission::kAdmitted) {
      const Error& refusal = kLongRefusals[static_cast<size_t>(kind)].Of(a);
      host.Log(fmt::format("http: {} {}: {} ({})", req.method, RedactQueryToken(req.target), refusal, client.key));
      place.refusal = refusal;
      return refusal;
    }
    place.taken = true;
    place.kind = kind;
    place.key = client.key;
    slot.counted = false;
    SyncSlotShare();
    return std::nullopt;
  }

  // Who the request's client is (ServerOptions::answer_client), asked once a request.
  const AnswerClient& Client() {
    if (!client) {
      client = opt.answer_client ? opt.answer_client(req) : AnswerClient{.key = fmt::format("pid {}", req.peer_pid)};
    }
    return *client;
  }

  // ---- the request slots' shares -------------------------------------------------------

  // Takes the share of the request slots of the account the request acts for
  // (`slot_account`), if any; the answer that refuses the request when the account holds
  // its share, or accounts all the slots open to it: to an ordinary account's, or to an
  // operator's request that may change (the slots kept for operators are for their
  // changes, which a crowd of reads, theirs too, must not keep out), and it is not
  // privileged.
  std::optional<Instead> TakeSlotShare() {
    if (slot_account.empty() || !slot.counted) return std::nullopt;
    ConnHost::LongAdmission a = host.TakeSlotShare(slot_account, Rank::kOrdinary);
    // Only an account past what is open to ordinary ones is asked its rank: the answer
    // may cost a look-up, which most requests need not pay.
    if (a != ConnHost::LongAdmission::kAdmitted) {
      const Rank rank = Client().rank;
      if (rank == Rank::kPrivileged || (rank == Rank::kOperator && MayChange(req.method))) {
        a = host.TakeSlotShare(slot_account, rank);
      }
    }
    if (a == ConnHost::LongAdmission::kAdmitted) {
      slot_share_wanted = slot_share_held = true;
      return std::nullopt;
    }
    const Error& refusal = kSlotShareRefusals.Of(a);
    static admission::TurnedAway refused(kSlotRefusalLogPeriod);
    if (auto n = refused.Note()) {
      host.Log(fmt::format("http: {} {}: {} ({}; {} refused since the last such line)", req.method,
                           RedactQueryToken(req.target), refusal, slot_account, *n));
    }
    return Instead{503, refusal, kSlotRetryAfter};
  }

  // Holds the share of the request's account exactly while the request wants it and
  // holds its slot; a share that comes back with the slot is taken whatever the others
  // hold, since the request was admitted already.
  void SyncSlotShare() {
    const bool hold = slot_share_wanted && slot.counted;
    if (hold && !slot_share_held) {
      (void)host.TakeSlotShare(slot_account, Rank::kPrivileged);
    } else if (!hold && slot_share_held) {
      host.GiveSlotShare(slot_account);
    }
    slot_share_held = hold;
  }

  // The request's answer is out: its share goes back for good.
  void EndSlotShare() {
    slot_share_wanted = false;
    SyncSlotShare();
  }

  // ---- body memory ------------------------------------------------------------------

  // The most body memory that the request's client could ever be granted.
  uint64_t GrantableBodyBytes() {
    const ByteBounds& b = opt.body_memory;
    const uint64_t open = Client().rank == Rank::kPrivileged ? b.total : b.total - std::min(b.reserved, b.total);
    return std::max(kFreeBodyBytes, std::min(b.per_client, open));
  }

  // Holds `bytes` of body memory in all for the request; the answer that refuses the
  // request when the budget has no room for them (413 when its client could never have
  // that much).
  std::optional<Instead> HoldBodyMemory(uint64_t bytes) {
    if (bytes <= kFreeBodyBytes || bytes <= body_memory) return std::nullopt;
    if (bytes > GrantableBodyBytes()) return Instead{413, ErrBodyTooLarge, {}};
    const AnswerClient& who = Client();
    const ConnHost::LongAdmission a = host.TakeBodyMemory(who, bytes - body_memory);
    if (a == ConnHost::LongAdmission::kAdmitted) {
      body_memory = bytes;
      return std::nullopt;
    }
    const Error& refusal = kBodyMemoryRefusals.Of(a);
    host.Log(fmt::format("http: {} {}: {} ({})", req.method, RedactQueryToken(req.target), refusal, who.key));
    return Instead{503, refusal, kBodyRetryAfter};
  }

  // Gives the body a buffer of exactly `n` bytes, keeping what it holds (growing it in
  // place could take twice as much).
  void ReserveBody(size_t n) {
    std::string fresh;
    fresh.reserve(n);
    fresh.append(req.body_);
    req.body_.swap(fresh);
  }

  // Frees what the request's body and form hold in memory, and gives it back.
  void FreeBody() {
    if (req.body_.capacity() > kFreeBodyBytes) std::string().swap(req.body_);
    req.form_.reset();
    if (body_memory > 0) {
      host.GiveBodyMemory(Client().key, body_memory);
      body_memory = 0;
    }
  }

  // Takes a place for a long answer before its head is sent; false, with the refusal
  // sent, when there is none.
  bool BeginLongAnswer(LongPlace& place, ConnHost::LongKind kind) {
    if (std::optional<Error> refusal = TakePlace(place, kind)) {
      SendEnvelope(503, *refusal, kLongRetryAfter);
      return false;
    }
    return true;
  }

  // Gives the place back once the answer is written; the connection goes on only when
  // it finds a request slot again.
  Outcome GivePlace(LongPlace& place, Outcome done) {
    if (!place.taken) return done;
    place.taken = false;
    slot.counted = host.EndLong(place.kind, place.key);
    SyncSlotShare();
    if (!slot.counted && done == Outcome::kKeep) done = Outcome::kClose;
    return done;
  }

  Outcome WriteStream(Response& res, int status, const orvel::Context& ctx, const orvel::Context::CancelFunc& cancel,
                      Outcome out, bool head_only, bool bodyless) {
    if (head_only || bodyless) {
      if (res.length_ && !res.open_ended() && !bodyless) {
        BuildHead(status, &res.headers, res.content_type_, {{"Content-Length", std::to_string(*res.length_)}}, out);
      } else {
        BuildHead(status, &res.headers, res.content_type_, {}, out);
      }
      if (!SendAll(fd, head, {}, opt.write_timeout)) return Outcome::kClose;
      sent_whole = true;
      return out;
    }
    // A body that ends by itself takes its place once it is long (ProduceStream).
    LongPlace place;
    if (!res.open_ended()) return GivePlace(place, ProduceStream(res, status, ctx, cancel, out, place));
    // A stream has no end of its own: it is long from its start, and lives only as long
    // as what admitted it.
    if (!BeginLongAnswer(place, ConnHost::LongKind::kStream)) return Outcome::kClose;
    slot.Move(ConnSlot::State::kActive, ConnSlot::State::kStream);
    if (opt.stream_grant) {
      if (StreamCheck check = opt.stream_grant(req)) {
        slot.SetStreamCheck(std::move(check));
        host.StreamBegan();
      }
    }
    Outcome done = ProduceStream(res, status, ctx, cancel, out, place);
    slot.ClearStreamCheck();
    slot.Move(ConnSlot::State::kStream, ConnSlot::State::kActive);
    return GivePlace(place, done);
  }

  Outcome ProduceStream(Response& res, int status, const orvel::Context& ctx, const orvel::Context::CancelFunc& cancel,
                        Outcome out, LongPlace& place) {
    // A declared length frames the body in any HTTP version; without one, an HTTP/1.0
    // client takes the end of the connection for the end of the body.
    const std::optional<uint64_t> length = res.open_ended() ? std::nullopt : res.length_;
    const bool chunked = req.version >= 11 && !length;
    if (length) {
      BuildHead(status, &res.headers, res.content_type_, {{"Content-Length", std::to_string(*length)}}, out);
    } else if (chunked) {
      BuildHead(status, &res.headers, res.content_type_, {{"Transfer-Encoding", "chunked"}}, out);
    } else {
      out = Outcome::kClose;
      BuildHead(status, &res.headers, res.content_type_, {}, out);
    }
    ConnStreamWriter::Start start;
    size_t hold = 0;
    if (res.open_ended()) {
      if (!SendAll(fd, head, {}, opt.write_timeout)) return Outcome::kClose;
      // An event stream has no natural end that a shutdown could wait for.
      if (host.StreamsEnded()) cancel();
    } else {
      // A body that ends by itself is held back until it passes what the socket takes
      // at once: only then is it a long answer.
      hold = opt.max_quick_answer_bytes;
      start = [this, &place] {
        return BeginLongAnswer(place, ConnHost::LongKind::kAnswer) && SendAll(fd, head, {}, opt.write_timeout);
      };
    }
    PaceFloor pace = PaceOf(res);
    ConnStreamWriter writer(fd, chunked, ctx, cancel, opt.write_timeout, hold, std::move(start), pace, length);
    bool threw = false;
    try {
      if (res.stream_) res.stream_(writer);
    } catch (const std::exception& e) {
      if (!place.refusal) {
        host.Log(fmt::format("http: stream of {} {} failed: {}", req.method, RedactQueryToken(req.target), e.what()));
      }
      threw = true;
    } catch (...) {
      if (!place.refusal) {
        host.Log(fmt::format("http: stream of {} {} failed: unknown exception", req.method,
                             RedactQueryToken(req.target)));
      }
      threw = true;
    }
    if (place.refusal) return Outcome::kClose;  // the answer was the refusal
    if (writer.behind()) return CutForPace();
    if (length && (writer.overran() || (!threw && !writer.failed() && writer.written() != *length))) {
      // The client must not take another amount for the whole body: it reads as cut.
      host.Log(fmt::format("http: {} {}: the body {} its declared length of {} bytes; cut", req.method,
                           RedactQueryToken(req.target), writer.overran() ? "passed" : "fell short of", *length));
      return Outcome::kAbort;
    }
    if (threw || writer.failed()) return Outcome::kAbort;
    if (!writer.started()) {
      // The whole body was held: it goes out with its head, at once.
      const std::string& body = writer.held();
      std::string framed;
      if (chunked) {
        if (!body.empty()) framed = fmt::format("{:x}\r\n{}\r\n", body.size(), body);
        framed += "0\r\n\r\n";
      }
      if (!SendAll(fd, head, chunked ? std::string_view(framed) : std::string_view(body), opt.write_timeout)) {
        return Outcome::kClose;
      }
      sent_whole = true;
      return out;
    }
    if (chunked && !SendAll(fd, "0\r\n\r\n", {}, opt.write_timeout)) return Outcome::kClose;
    sent_whole = true;
    return out;
  }

  // ---- one request ------------------------------------------------------------------

  // How the connection goes on after the answer, given the body that nobody read:
  // decided before the answer is written, since its head tells whether the connection
  // stays. A body that its route left unread is drained after the answer (DrainUnread).
  Outcome AfterHandler(bool keep_alive) {
    if (form_cut) return parser->is_done() ? Outcome::kClose : Outcome::kLinger;
    Outcome out = keep_alive ? Outcome::kKeep : Outcome::kClose;
    if (!parser->is_done()) {
      if (expect_continue && !sent_continue) {
        // The client may still be holding its body back; the next bytes could be
        // either.
        out = Outcome::kClose;
      } else if (!routed || (req.content_length >= 0 &&
                             static_cast<uint64_t>(req.content_length) - body_read > kMaxPostHandlerDrain)) {
        // Nothing waits for a body that no route wanted, nor for a long one that its
        // route left unread.
        out = Outcome::kLinger;
      } else if (out == Outcome::kClose) {
        out = Outcome::kLinger;
      }
    }
    if (out == Outcome::kKeep && host.ShuttingDown()) out = Outcome::kClose;
    return out;
  }

  // Reads the rest of a body that its route left unread, once the answer is out, for a
  // moment only, so that the connection can serve its next request. Meanwhile the
  // connection holds no request slot: the monitor may close it for a waiting client.
  // kKeep when the body ended.
  Outcome DrainUnread() {
    if (!slot.Move(ConnSlot::State::kActive, ConnSlot::State::kDraining)) return Outcome::kClose;
    char scratch[16 * 1024];
    uint64_t drained = 0;
    body_deadline = Clock::now() + opt.max_unread_body_wait;
    while (!parser->is_done() && drained <= kMaxPostHandlerDrain) {
      auto n = ReadBody(scratch, sizeof scratch, 0);
      if (!n || *n == 0) break;
      drained += *n;
    }
    body_deadline.reset();
    const bool whole = parser->is_done();
    if (!slot.Move(ConnSlot::State::kDraining, ConnSlot::State::kActive) || !whole) return Outcome::kClose;
    return Outcome::kKeep;
  }

  // The server's own answer in place of the handler's; the connection then ends.
  Outcome Refuse(const Instead& answer) {
    SendEnvelope(answer.status, answer.error, answer.retry_after);
    return Outcome::kLinger;
  }

  // Whether the monitor evicted the connection at the cap (ConnSlot::Evict).
  bool Evicted() const { return slot.state() == ConnSlot::State::kEvicted; }

  // A request begun (bytes of its header came, or more) on a connection evicted at the
  // cap to make room for a waiting client: its client is refused for want of a request
  // slot, as one beyond an account's share is, rather than left to a connection that
  // ends under it (which nginx could only tell as an unreachable daemon). Not when the
  // server stops: it closes every connection without a complete request.
  Outcome RefuseEvicted() {
    if (host.ShuttingDown()) return Outcome::kClose;
    static admission::TurnedAway evicted(kSlotRefusalLogPeriod);
    if (auto n = evicted.Note()) {
      host.Log(fmt::format("http: a request not yet whole evicted at the connection cap: {} ({} since the last such line)",
                           kSlotShareRefusals.all, *n));
    }
    SendEnvelope(503, kSlotShareRefusals.all, kSlotRetryAfter, kEvictedAnswerWait);
    return Outcome::kLinger;
  }

  // Reads a body that is not a multipart form into the request before the handler, its
  // memory held before it is taken (by the declared length; a body of unknown length in
  // steps as it grows). kKeep when it was read whole.
  Outcome ReadWholeBody() {
    if (req.content_length >= 0) {
      const auto length = static_cast<uint64_t>(req.content_length);
      if (length > opt.max_body_bytes) {
        SendEnvelope(413, ErrBodyTooLarge);
        return Outcome::kLinger;
      }
      if (std::optional<Instead> refused = HoldBodyMemory(length)) return Refuse(*refused);
      if (length > req.body_.capacity()) ReserveBody(static_cast<size_t>(length));
    }
    // The body's pages are touched as its bytes arrive, not all at once for the length it
    // declares.
    char chunk[kBodyChunk];
    while (true) {
      auto n = ReadBody(chunk, sizeof chunk, 0);
      if (!n) {
        // A broken body is answered as such, and a client that stopped sending (or fell
        // behind the pace) is told that its body was cut: behind nginx, which passes a
        // body on as it comes, the client is still there to read it, and a silent close
        // would reach it as an unreachable daemon. A client that left gets no answer.
        if (body_cut == Cut::kEvicted) return RefuseEvicted();
        if (malformed_body) {
          SendSimple(400, "text/plain; charset=utf-8", "400 Bad Request");
        } else if (body_cut == Cut::kTimeout) {
          SendEnvelope(400, Wrap(n.error(), "request body cut: {}", n.error()));
          return Outcome::kLinger;
        }
        return Outcome::kClose;
      }
      if (*n == 0) return Outcome::kKeep;
      const uint64_t size = req.body_.size() + *n;
      if (size > req.body_.capacity()) {
        if (size > opt.max_body_bytes) {
          SendEnvelope(413, ErrBodyTooLarge);
          return Outcome::kLinger;
        }
        uint64_t grown = std::min(std::max<uint64_t>(2 * req.body_.capacity(), size), opt.max_body_bytes);
        // A body that needs no memory of the budget is not made to take some.
        grown = size <= kFreeBodyBytes ? std::min(grown, kFreeBodyBytes)
                                       : std::max(size, std::min(grown, GrantableBodyBytes()));
        if (std::optional<Instead> refused = HoldBodyMemory(grown)) return Refuse(*refused);
        ReserveBody(static_cast<size_t>(grown));
      }
      req.body_.append(chunk, *n);
    }
  }

  // ---- the upload spool ---------------------------------------------------------------

  // Holds room in the upload spool for the form's files to grow to `bytes` in all (more,
  // up to `ahead`, when the budget has it), of an upload that may come to `in_all`; the
  // answer that refuses the request when the budget has none for them (413 when it
  // could never fit).
  std::optional<Instead> HoldSpool(uint64_t bytes, uint64_t ahead, uint64_t in_all) {
    if (bytes <= spool_held || !opt.spool_budget) return std::nullopt;
    const AnswerClient& who = Client();
    SpoolBudget::Admission a = SpoolBudget::Admission::kServerFull;
    for (uint64_t want : {std::max(bytes, ahead), bytes}) {
      a = opt.spool_budget->Take(who, spool_held, want - spool_held, in_all);
      if (a == SpoolBudget::Admission::kAdmitted) {
        spool_held = want;
        spool_key = who.key;
        return std::nullopt;
      }
      if (want == bytes || a == SpoolBudget::Admission::kTooLarge) break;
    }
    if (a == SpoolBudget::Admission::kNoSpace) {
      host.Log(fmt::format("http: {} {}: {} ({}, {} bytes)", req.method, RedactQueryToken(req.target), ErrUploadNoSpace,
                           who.key, bytes));
      return Instead{507, ErrUploadNoSpace, {}};
    }
    const Error& refusal = a == SpoolBudget::Admission::kTooLarge ? ErrUploadTooLarge
                           : kSpoolRefusals.Of(a == SpoolBudget::Admission::kClientFull
                                                   ? ConnHost::LongAdmission::kClientFull
                                                   : ConnHost::LongAdmission::kServerFull);
    host.Log(fmt::format("http: {} {}: {} ({}, {} bytes)", req.method, RedactQueryToken(req.target), refusal, who.key,
                         std::max(bytes, in_all)));
    if (a == SpoolBudget::Admission::kTooLarge) return Instead{413, refusal, {}};
    return Instead{503, refusal, kSpoolRetryAfter};
  }

  // The form's files are about to grow to `bytes` in all: the upload takes room for
  // them, a step ahead (never past its declared length), and the budget counts them as
  // written.
  Status GrowSpool(uint64_t bytes) {
    uint64_t ahead = spool_held + kSpoolStep;
    if (req.content_length >= 0) ahead = std::min(ahead, static_cast<uint64_t>(req.content_length));
    if (std::optional<Instead> refused = HoldSpool(bytes, ahead, bytes)) {
      instead = *refused;
      return Fail(refused->error);
    }
    const uint64_t written = std::min(bytes, spool_held);
    if (written > spool_written && opt.spool_budget) opt.spool_budget->Spooled(written - spool_written);
    spool_written = std::max(spool_written, written);
    return {};
  }

  // A form's reading failed: one that failed for want of room on the disk is answered
  // so, in place of its handler's answer, without the path that the failure named (the
  // log keeps it).
  void NoteSpoolFailure(const Error& e) {
    if (!e.Is(ErrNoSpace) || instead) return;
    host.Log(fmt::format("http: {} {}: {}", req.method, RedactQueryToken(req.target), e));
    instead = Instead{507, ErrUploadNoSpace, {}};
  }

  // Reads the multipart body when the handler first asks for the form; file parts go
  // to a directory of the request's own, named in `spool_dir`.
  Result<MultipartForm> ReadForm(const MediaType& media, std::string& dir) {
    auto b = media.params.find("boundary");
    if (b == media.params.end() || b->second.empty()) {
      return Fail(Error::New("no multipart boundary param in Content-Type"));
    }
    if (opt.spool_check) {
      if (auto st = opt.spool_check(); !st) return Fail(st.error());
    }
    MultipartLimits limits;
    limits.max_value_bytes = opt.max_form_value_bytes;
    std::string root = SpoolRoot(opt);
    (void)MkdirAll(root, 0700, ModeRule::kExact);  // a failure shows in mkdtemp's below
    // An upload of declared length is checked before its first byte is read (its files
    // can hold no more than its body), and takes its first step; then it grows as a
    // chunked one does.
    if (req.content_length > 0) {
      const auto declared = static_cast<uint64_t>(req.content_length);
      if (std::optional<Instead> refused = HoldSpool(std::min(declared, kSpoolStep), 0, declared)) {
        instead = *refused;
        return Fail(refused->error);
      }
    }
    // A directory of the request's own, so that a handler may move a file out and the
    // clean-up can never meet another request's file of the same name.
    std::string tmpl = root + "/form-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      const Error made = PathError("mkdir", tmpl, errno);
      NoteSpoolFailure(made);
      return Fail(made);
    }
    dir = tmpl;
    limits.spool_dir = tmpl;
    limits.file_parts = req.file_part_limits_;
    // The form's text fields are held in memory, within the body memory.
    limits.hold_values = [this](uint64_t bytes) -> Status {
      std::optional<Instead> refused = HoldBodyMemory(bytes);
      if (!refused) return {};
      instead = *refused;
      return Fail(refused->error);
    };
    limits.hold_files = [this](uint64_t bytes) { return GrowSpool(bytes); };
    std::vector<std::string> spooled;
    BodyReadFunc read = [this](char* p, size_t n) { return ReadBody(p, n, opt.max_form_bytes); };
    reading_form = true;
    auto form = ReadMultipartForm(read, b->second, limits, spooled);
    reading_form = false;
    if (form) return form;
    NoteSpoolFailure(form.error());
    // The rest of an upload that is too large is never read: the answer ends the
    // connection.
    if (form.error().Is(ErrFilePartTooLarge)) form_cut = true;
    if (body_cut == Cut::kNone) return form;
    // The upload was cut, whatever the handler makes of the form it could not read: a
    // client that stopped sending is told so in place of the handler's answer (never as
    // a fault of what it sent), one that went is not answered.
    const Error cut = Wrap(form.error(), "upload cut: {}", form.error());
    if (body_cut == Cut::kTimeout && !instead) instead = Instead{400, cut, {}};
    return Fail(cut);
  }

  // Removes the form's files, and gives their room in the spool back.
  void RemoveSpool() {
    if (!spool_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(spool_dir, ec);
      if (ec) host.Log(fmt::format("http: removing {}: {}", spool_dir, ec.message()));
      spool_dir.clear();
    }
    if (spool_held > 0) opt.spool_budget->Give(spool_key, spool_held, spool_held, spool_written);
    spool_held = spool_written = 0;
  }

  // Reads the next request: its header, and a body that is not a multipart form.
  // nullopt when the request is complete and can be handled; otherwise how the
  // connection ends (after the server's own answer, if it gave one).
  std::optional<Outcome> ReadRequest(bool first, Clock::time_point accepted) {
    req.Reset();
    req.peer_pid = peer_pid;
    parser.emplace(req);
    parser->header_limit(opt.max_header_bytes);
    // Our own limits apply while reading. (Beast 1.74 compares "no limit" as a limit
    // below every length, so the largest value stands for none.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->eager(true);
    switch (ReadHeader(first, accepted)) {
      case Header::kOk: break;
      case Header::kGone: return Outcome::kClose;  // a time-out or a gone client: nothing to answer
      case Header::kEvicted: return RefuseEvicted();
      case Header::kTooLarge:
        SendSimple(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
        return Outcome::kClose;
      case Header::kUnsupported:
        SendSimple(501, "text/plain; charset=utf-8", "501 Not Implemented");
        return Outcome::kClose;
      case Header::kBad:
        SendSimple(400, "text/plain; charset=utf-8", "400 Bad Request");
        return Outcome::kClose;
    }
    if (!ParseTarget(req)) {
      SendSimple(400, "text/plain; charset=utf-8", "400 Bad Request");
      return Outcome::kClose;
    }
    if (parser->chunked()) {
      req.content_length = -1;
    } else if (auto cl = parser->content_length()) {
      req.content_length = static_cast<int64_t>(std::min<uint64_t>(*cl, INT64_MAX));
    }
    expect_continue = req.version >= 11 && EqualFold(req.Header("Expect"), "100-continue");
    sent_continue = false;
    malformed_body = false;
    form_cut = false;
    body_read = 0;
    body_cut = Cut::kNone;
    body_pace = PaceFloor(opt.body_pace);
    client.reset();
    instead.reset();
    media = ParseMediaType(req.Header("Content-Type"));
    // The client is known: before anything of the request is read or run, it takes its
    // account's share of the request slots.
    slot_account = opt.slot_account ? opt.slot_account(req) : std::string();
    if (std::optional<Instead> refused = TakeSlotShare()) return Refuse(*refused);
    // Nothing of a body is read, nor held, for a request that no route takes: its
    // answer needs none.
    routed = parser->is_done() || router.Takes(req.method, req.path);
    if (!routed) return std::nullopt;
    if (media && media->type == "multipart/form-data") {
      req.form_reader_ = [this] { return ReadForm(*media, spool_dir); };
    } else if (!parser->is_done()) {
      // A body still to come holds no share, as a header still to come holds none: an
      // account whose clients send their bodies slowly keeps nobody else's requests out.
      // The share is taken again once the body is whole, and refused as at the header
      // when the account's share, or the part open to it, is full by then.
      const bool shared = slot_share_wanted;
      EndSlotShare();
      if (Outcome out = ReadWholeBody(); out != Outcome::kKeep) return out;
      if (shared) {
        if (std::optional<Instead> refused = TakeSlotShare()) return Refuse(*refused);
      }
    }
    return std::nullopt;
  }

  // Runs the router on the request; kKeep unless the handler failed past the router.
  Outcome RunHandler(Response& res) {
    try {
      if (routed) {
        router.Serve(req, res);
      } else {
        router.ServeUnrouted(req, res);
      }
      return Outcome::kKeep;
    } catch (const std::exception& e) {
      host.Log(fmt::format("http: panic serving {} {}: {}", req.method, RedactQueryToken(req.target), e.what()));
    } catch (...) {
      host.Log(fmt::format("http: panic serving {} {}: unknown exception", req.method, RedactQueryToken(req.target)));
    }
    return Outcome::kClose;
  }

  // Runs the callbacks a handler left for after its answer (`what` names them in the
  // log); one that fails is logged, and the rest still run.
  void RunAfter(const std::vector<std::function<void()>>& callbacks, std::string_view what) {
    for (const auto& fn : callbacks) {
      try {
        fn();
      } catch (const std::exception& e) {
        host.Log(fmt::format("http: {} {} {}: {}", what, req.method, RedactQueryToken(req.target), e.what()));
      } catch (...) {
        host.Log(fmt::format("http: {} {} {}: unknown exception", what, req.method, RedactQueryToken(req.target)));
      }
    }
  }

  Outcome ServeOne(bool first, Clock::time_point accepted) {
    spool_dir.clear();
    upload = {};
    sent_whole = false;
    if (auto end = ReadRequest(first, accepted)) {
      FreeBody();
      return *end;
    }
    bool keep_alive = parser->keep_alive();
    // A complete request: the connection can no longer be evicted (one evicted as the
    // request became whole is refused all the same).
    if (!slot.Move(ConnSlot::State::kAwaiting, ConnSlot::State::kActive)) {
      FreeBody();
      return Evicted() ? RefuseEvicted() : Outcome::kClose;
    }

    auto [ctx, cancel] = orvel::Context::WithCancel(orvel::Context());
    req.ctx = ctx;
    slot.SetRequestCancel(cancel);
    Response res;
    Outcome out = RunHandler(res);
    req.form_reader_ = nullptr;
    // A client that has its answer finds the upload gone, and the body's memory given
    // back; only a stream's producer still runs after the handler and may read them.
    if (res.kind_ != Response::Kind::kStream) {
      RemoveSpool();
      FreeBody();
    }
    if (body_cut == Cut::kGone) {
      // The upload's client went while the handler read it: nobody to answer.
      out = Outcome::kClose;
    } else if (upload.refusal || instead) {
      // No place to wait for the upload in, no memory for its fields, or an upload cut:
      // the server's answer, whatever the handler made of its unread form, and the body
      // stays unread.
      host.StopWatching(fd);
      if (upload.refusal) instead = Instead{503, *upload.refusal, kLongRetryAfter};
      out = Refuse(*instead);
    } else if (out == Outcome::kKeep) {
      out = AfterHandler(keep_alive);
      // The handler is done, and the client's hang-up after this last answer would
      // only wake the watcher for nothing.
      if (out != Outcome::kKeep && res.kind_ != Response::Kind::kStream) host.StopWatching(fd);
      out = WriteResponse(res, ctx, cancel, out);
      // Answer first, then drain, in no share of the request slots.
      if (out == Outcome::kKeep && !parser->is_done()) {
        EndSlotShare();
        out = DrainUnread();
      }
    }
    out = GivePlace(upload, out);
    slot.ClearRequestCancel();
    cancel();
    RemoveSpool();
    FreeBody();
    if (sent_whole) RunAfter(res.on_sent_, "after sending");
    RunAfter(res.on_finish_, "finishing");
    return out;
  }

  // Reads what the client still sends for a moment, so that closing with unread data
  // does not reset the connection before the client has read the answer.
  void Linger() {
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + kLingerTime;
    char scratch[16 * 1024];
    size_t total = 0;
    while (total < kLingerBytes && WaitReady(fd, POLLIN, deadline)) {
      ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }

  Outcome Run(Clock::time_point accepted) {
    fd = slot.fd();
    // A new socket: it has the listener's time-outs (which it inherits), not ours.
    send_timeout_set = false;
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred_len == sizeof cred;
    peer_pid = known ? cred.pid : 0;
    Outcome out = Outcome::kClose;
    try {
      for (bool first = true;; first = false) {
        out = ServeOne(first, accepted);
        EndSlotShare();
        if (out != Outcome::kKeep) break;
        if (host.ShuttingDown() || !slot.Move(ConnSlot::State::kActive, ConnSlot::State::kAwaiting)) {
          out = Outcome::kClose;
          break;
        }
      }
    } catch (const std::exception& e) {
      host.Log(fmt::format("http: connection failed: {}", e.what()));
      out = Outcome::kClose;
    }
    EndSlotShare();  // also after a failure within a request
    if (out == Outcome::kLinger) {
      // Only its answer is left to protect: the connection holds no request slot
      // meanwhile (an evicted one's refusal included: the next client waiting at the cap
      // ends the linger).
      if (slot.Move(ConnSlot::State::kActive, ConnSlot::State::kDraining) ||
          slot.Move(ConnSlot::State::kAwaiting, ConnSlot::State::kDraining) ||
          slot.Move(ConnSlot::State::kEvicted, ConnSlot::State::kDraining)) {
        Linger();
      }
      out = Outcome::kClose;
    }
    RemoveSpool();  // also after a failure past the request's own steps
    FreeBody();
    req.Reset();
    parser.reset();
    in.Clear();
    return out;
  }
};

Connection::Connection(ConnHost& host, ConnSlot& slot, const Router& router, const ServerOptions& opt)
    : impl_(std::make_unique<Impl>(host, slot, router, opt)) {}

Connection::~Connection() = default;

Outcome Connection::Run(Clock::time_point accepted) { return impl_->Run(accepted); }

int Connection::wake_fd() const { return impl_->wake.get(); }

}  // namespace orvel::edge::web
