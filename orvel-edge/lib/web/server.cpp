#include "orvel-edge/lib/web/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

// GCC 12 warns about boost::optional inside Beast's parser (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "common/text_forms.h"
#include "common/strings.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/lib/web/multipart.h"

namespace orvel::edge::web {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const edgef::Logger& Log() {
  static const edgef::Logger log("httpServer");
  return log;
}

// Bytes of an unread body the server reads after the handler so that the connection
// can serve the next request; a longer rest closes the connection instead.
constexpr uint64_t kMaxPostHandlerDrain = 256 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the
// answer is not lost to a reset.
constexpr auto kLingerTime = 500ms;
constexpr size_t kBodyChunk = 64 * 1024;

const Error ErrBodyTooLarge = Error::New("http: request body too large");

void NoopSignalHandler(int) {}

// Writes to a gone peer must fail with EPIPE instead of ending the process. A handler
// (rather than SIG_IGN) is reset to the default by exec, so the daemon's children still
// get the ordinary SIGPIPE behaviour in their pipelines.
void CatchSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) return;
    struct sigaction sa {};
    sa.sa_handler = NoopSignalHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Milliseconds until `deadline` for poll (-1: none), at least 1 while it lies ahead.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Waits until `fd` can take more bytes; false when the time-out passed first.
bool WaitWritable(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    int ms = PollTimeout(deadline);
    if (ms == 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, ms);
    if (r > 0) return true;  // writable, or an error that the next write reports
    if (r < 0 && errno != EINTR) return true;
  }
}

// Sends all of `data`; false when the peer is gone or accepted nothing for `timeout`.
bool SendAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd, timeout)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: {
      auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
      if (reason == "<unknown-status>") return "";
      return {reason.data(), reason.size()};
    }
  }
}

// The status line and fields; line breaks in values become blanks, so that no value
// can start a field of its own.
std::string HeaderBlock(int status, const Headers& headers) {
  std::string out = fmt::format("HTTP/1.1 {} ", status);
  std::string_view reason = ReasonPhrase(status);
  out += reason.empty() ? fmt::format("status code {}", status) : std::string(reason);
  out += "\r\n";
  for (const auto& [k, v] : headers.All()) {
    out += k;
    out += ": ";
    for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// A reply written by the server itself, before or instead of the router.
std::string SimpleReply(int status, std::string_view content_type, std::string_view body) {
  Headers h;
  h.Set("Content-Type", std::string(content_type));
  h.Set("Date", HttpDate(std::chrono::system_clock::now()));
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Connection", "close");
  return HeaderBlock(status, h) + std::string(body);
}

std::string TooLargeReply() {
  nlohmann::ordered_json body;
  body["error"]["code"] = 413;
  body["error"]["message"] = ErrBodyTooLarge.message();
  return SimpleReply(413, "application/json; charset=utf-8", JsonMarshal(body));
}

std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// One byte range of a "Range" header. nullopt: serve the whole file; an error: 416.
Result<std::optional<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  const Error invalid = Error::New("invalid range");
  if (header.substr(0, 6) != "bytes=") return Fail(invalid);
  std::string_view spec = header.substr(6);
  // Several ranges would need a multipart answer; the whole file serves them as well.
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  spec = trim(spec);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return Fail(invalid);
  std::string_view first = trim(spec.substr(0, dash));
  std::string_view last = trim(spec.substr(dash + 1));
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  ByteRange r;
  if (first.empty()) {
    auto n = number(last);
    if (!n) return Fail(invalid);
    uint64_t count = std::min(*n, size);
    r.start = size - count;
    r.length = count;
  } else {
    auto s = number(first);
    if (!s) return Fail(invalid);
    if (*s >= size) return Fail(Error::New("invalid range: failed to overlap"));
    r.start = *s;
    if (last.empty()) {
      r.length = size - r.start;
    } else {
      auto e = number(last);
      if (!e || r.start > *e) return Fail(invalid);
      uint64_t end = std::min(*e, size - 1);
      r.length = end - r.start + 1;
    }
  }
  return std::optional<ByteRange>(r);
}

// Beast reads the request through this: a non-blocking socket waited on with poll, so
// a read ends at the header deadline or when the server shuts the socket down.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) return Recv(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }

 private:
  size_t Recv(char* p, size_t n, beast::error_code& ec) {
    while (true) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      int ms = PollTimeout(deadline_);
      if (ms == 0) {
        ec = net::error::timed_out;
        return 0;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, ms) < 0 && errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

struct Conn {
  enum class State { kNew, kIdle, kActive, kDone };
  uint64_t id = 0;
  int fd = -1;
  std::thread thread;
  State state = State::kNew;  // guarded by Impl::mu
  bool closing = false;       // the server shut the socket down; guarded by Impl::mu
  bool streaming = false;     // guarded by Impl::mu
  orvel::Context::CancelFunc cancel;  // of the request in progress; guarded by Impl::mu
};

class ConnStreamWriter : public StreamWriter {
 public:
  ConnStreamWriter(int fd, bool chunked, orvel::Context ctx, orvel::Context::CancelFunc cancel,
                   std::chrono::milliseconds timeout)
      : fd_(fd), chunked_(chunked), ctx_(std::move(ctx)), cancel_(std::move(cancel)), timeout_(timeout) {}

  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (failed_ || ctx_.Done()) return false;
    if (data.empty()) return true;  // an empty chunk would end the body
    std::string frame;
    if (chunked_) {
      frame = fmt::format("{:x}\r\n", data.size());
      frame.append(data);
      frame += "\r\n";
    } else {
      frame.assign(data);
    }
    if (!SendAll(fd_, frame, timeout_)) {
      failed_ = true;
      cancel_();
      return false;
    }
    return true;
  }

  const orvel::Context& Done() const override { return ctx_; }

  bool failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  mutable std::mutex mu_;
  int fd_;
  bool chunked_;
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
};

}  // namespace

struct Server::Impl {
  enum class Outcome { kKeep, kClose, kLinger, kAbort };

  std::shared_ptr<const Router> router;
  ServerOptions opt;

  std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;
  std::string path;
  dev_t sock_dev = 0;
  ino_t sock_ino = 0;
  bool shutting_down = false;
  bool serving = false;
  std::list<std::shared_ptr<Conn>> conns;
  // Requests whose connections the watcher follows for a hang-up, by watch key.
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> watched;
  uint64_t next_conn_id = 1;
  uint64_t next_watch_key = 1;

  int wake_fd = -1;     // eventfd: wakes the accept loop
  int epoll_fd = -1;    // the watcher's set of request sockets
  int watch_wake = -1;  // eventfd: ends the watcher (key 0 in the epoll set)
  std::thread watcher;

  orvel::Context base_ctx;  // parent of every request's ctx; ends when requests are cut
  orvel::Context::CancelFunc base_cancel;

  Impl(std::shared_ptr<const Router> r, ServerOptions o) : router(std::move(r)), opt(std::move(o)) {
    auto [ctx, cancel] = orvel::Context::WithCancel(orvel::Context());
    base_ctx = ctx;
    base_cancel = cancel;
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake_fd < 0 || watch_wake < 0 || epoll_fd < 0) {
      throw std::system_error(errno, std::generic_category(), "http server: eventfd/epoll");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, watch_wake, &ev);
    watcher = std::thread([this] { WatchLoop(); });
  }

  ~Impl() {
    std::vector<orvel::Context::CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      shutting_down = true;
      Wake(wake_fd);
      cancels = CutAllLocked();
    }
    for (auto& f : cancels) f();
    base_cancel();
    std::list<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      all.swap(conns);
    }
    for (auto& c : all) {
      if (c->thread.joinable()) c->thread.join();
    }
    CloseListener();
    Wake(watch_wake);
    if (watcher.joinable()) watcher.join();
    ::close(epoll_fd);
    ::close(watch_wake);
    ::close(wake_fd);
  }

  static void Wake(int efd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
  }

  static void Drain(int efd) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
  }

  std::string SpoolDir() const {
    if (!opt.spool_dir.empty()) return opt.spool_dir;
    const char* tmp = std::getenv("TMPDIR");
    return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }

  // ---- listening --------------------------------------------------------------------

  Status Listen(const std::string& p) {
    std::lock_guard lock(mu);
    auto fail = [&](std::string_view op, int err) {
      return Fail(Errorf("listen unix {}: {}: {}", p, op, ErrnoText(err)));
    };
    if (listen_fd >= 0) return Fail(Errorf("listen unix {}: the server is already listening", p));
    if (shutting_down) return Fail(ErrServerClosed);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.empty() || p.size() >= sizeof addr.sun_path) return fail("bind", EINVAL);
    std::copy(p.begin(), p.end(), addr.sun_path);
    // A stale socket of an earlier run; bind reports what cannot be removed.
    ::unlink(p.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket", errno);
    // The socket file takes this mode at bind, so nobody else can connect before the
    // final mode is set.
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      return fail("bind", err);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(p.c_str());
      return fail("listen", err);
    }
    struct stat st {};
    if (::chmod(p.c_str(), 0644) != 0 || ::stat(p.c_str(), &st) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(p.c_str());
      return fail("chmod", err);
    }
    listen_fd = fd;
    path = p;
    sock_dev = st.st_dev;
    sock_ino = st.st_ino;
    return {};
  }

  // Closes the listener and removes its file unless another server has bound the path
  // since (an audit daemon taking the socket over).
  void CloseListener() {
    std::lock_guard lock(mu);
    if (listen_fd < 0) return;
    ::close(listen_fd);
    listen_fd = -1;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino) ::unlink(path.c_str());
  }

  // ---- accepting --------------------------------------------------------------------

  size_t ActiveLocked() const {
    size_t n = 0;
    for (const auto& c : conns) n += c->state != Conn::State::kDone;
    return n;
  }

  bool AllDoneLocked() const { return ActiveLocked() == 0; }

  void ReclaimIdleLocked() {
    for (auto& c : conns) {
      if (c->state == Conn::State::kIdle && !c->closing) {
        c->closing = true;
        ::shutdown(c->fd, SHUT_RDWR);
        return;
      }
    }
  }

  void JoinFinished() {
    std::list<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->state == Conn::State::kDone) {
          done.push_back(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  Status Serve() {
    int lfd;
    bool closed;
    {
      std::lock_guard lock(mu);
      if (serving) return Fail(Error::New("http: Server is already serving"));
      closed = shutting_down;
      if (!closed && listen_fd < 0) return Fail(Error::New("http: Server is not listening"));
      serving = !closed;
      lfd = listen_fd;
    }
    if (closed) {
      CloseListener();
      return Fail(ErrServerClosed);
    }
    std::optional<Error> failure;
    auto backoff = 0ms;
    while (true) {
      JoinFinished();
      pollfd pfds[2] = {{lfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failure = Errorf("poll unix {}: {}", path, ErrnoText(errno));
        break;
      }
      if (pfds[1].revents != 0) Drain(wake_fd);
      {
        std::unique_lock lock(mu);
        if (shutting_down) break;
        if ((pfds[0].revents & POLLIN) == 0) continue;
        // At the cap a pending client waits for a slot; an idle keep-alive connection
        // gives its slot up rather than make it wait.
        while (!shutting_down && ActiveLocked() >= opt.max_connections) {
          ReclaimIdleLocked();
          cv.wait(lock);
        }
        if (shutting_down) break;
      }
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
          Log().Error("http: Accept error: accept unix {}: {}; retrying in {}", path, ErrnoText(err),
                      DurationText(backoff));
          pollfd w{wake_fd, POLLIN, 0};
          ::poll(&w, 1, static_cast<int>(backoff.count()));
          continue;
        }
        failure = Errorf("accept unix {}: {}", path, ErrnoText(err));
        break;
      }
      backoff = 0ms;
      std::lock_guard lock(mu);
      if (shutting_down) {
        ::close(fd);
        break;
      }
      auto c = std::make_shared<Conn>();
      c->id = next_conn_id++;
      c->fd = fd;
      try {
        c->thread = std::thread([this, c] { ServeConn(c); });
        conns.push_back(c);
      } catch (const std::system_error& e) {
        Log().Error("http: cannot start a connection thread: {}", e.what());
        ::close(fd);
      }
    }
    CloseListener();
    {
      std::lock_guard lock(mu);
      serving = false;
    }
    if (failure) return Fail(*failure);
    return Fail(ErrServerClosed);
  }

  // ---- shutting down ----------------------------------------------------------------

  void Shutdown(std::chrono::milliseconds grace) {
    auto deadline = Clock::now() + grace;
    std::vector<orvel::Context::CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      shutting_down = true;
      Wake(wake_fd);
      for (auto& c : conns) {
        if (c->state == Conn::State::kDone) continue;
        if (c->state == Conn::State::kNew || c->state == Conn::State::kIdle) {
          if (!c->closing) {
            c->closing = true;
            ::shutdown(c->fd, SHUT_RDWR);
          }
        } else if (c->streaming) {
          // A stream has no natural end to wait for.
          cancels.push_back(c->cancel);
        }
      }
    }
    cv.notify_all();
    for (auto& f : cancels) f();
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, deadline, [&] { return AllDoneLocked(); });
      cancels = CutAllLocked();
    }
    for (auto& f : cancels) f();
    if (!cancels.empty()) base_cancel();
  }

  // Ends every connection still open, at once: the shutdown wakes a thread blocked in
  // recv; the returned cancels, called once mu is released, end the requests' ctxs.
  std::vector<orvel::Context::CancelFunc> CutAllLocked() {
    std::vector<orvel::Context::CancelFunc> cancels;
    for (auto& c : conns) {
      if (c->state == Conn::State::kDone) continue;
      c->closing = true;
      cancels.push_back(c->cancel);
      ::shutdown(c->fd, SHUT_RDWR);
    }
    return cancels;
  }

  // ---- hang-up watcher --------------------------------------------------------------

  void WatchLoop() {
    epoll_event evs[32];
    while (true) {
      int n = ::epoll_wait(epoll_fd, evs, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bool stop = false;
      std::vector<orvel::Context::CancelFunc> cancels;
      {
        std::lock_guard lock(mu);
        for (int i = 0; i < n; ++i) {
          uint64_t key = evs[i].data.u64;
          if (key == 0) {
            stop = true;
            continue;
          }
          auto it = watched.find(key);
          if (it == watched.end()) continue;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second->fd, nullptr);
          cancels.push_back(it->second->cancel);
          watched.erase(it);
        }
      }
      for (auto& f : cancels) f();
      if (stop) return;
    }
  }

  uint64_t Watch(const std::shared_ptr<Conn>& c, orvel::Context::CancelFunc cancel) {
    std::lock_guard lock(mu);
    c->cancel = std::move(cancel);
    uint64_t key = next_watch_key++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) == 0) watched.emplace(key, c);
    return key;
  }

  void Unwatch(const std::shared_ptr<Conn>& c, uint64_t key) {
    std::lock_guard lock(mu);
    if (watched.erase(key) > 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    c->cancel = {};
    c->streaming = false;
  }

  // ---- one connection ---------------------------------------------------------------

  class Session;

  void ServeConn(std::shared_ptr<Conn> c);
};

class Server::Impl::Session {
 public:
  Session(Impl& impl, std::shared_ptr<Conn> c) : impl_(impl), c_(std::move(c)), fd_(c_->fd), stream_(fd_) {}

  Outcome Run() {
    auto accepted = Clock::now();
    bool first = true;
    while (true) {
      if (buffer_.size() == 0) {
        std::optional<Clock::time_point> deadline;
        if (first) deadline = accepted + impl_.opt.read_header_timeout;
        if (!WaitReadable(deadline)) return Outcome::kClose;
      }
      {
        std::lock_guard lock(impl_.mu);
        if (c_->closing) return Outcome::kClose;
        c_->state = Conn::State::kActive;
      }
      auto header_deadline = (first ? accepted : Clock::now()) + impl_.opt.read_header_timeout;
      first = false;
      Outcome out = ServeOne(header_deadline);
      if (out != Outcome::kKeep) return out;
      {
        std::lock_guard lock(impl_.mu);
        if (c_->closing || impl_.shutting_down) return Outcome::kClose;
        c_->state = Conn::State::kIdle;
      }
      impl_.cv.notify_all();
    }
  }

 private:
  bool WaitReadable(std::optional<Clock::time_point> deadline) {
    while (true) {
      int ms = PollTimeout(deadline);
      if (ms == 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, ms);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool Send(std::string_view data) { return SendAll(fd_, data, impl_.opt.write_timeout); }

  static bool ParseTarget(Request& req) {
    std::string_view t = req.target;
    if (t == "*") {
      req.path = "*";
      return true;
    }
    if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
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
    std::string_view p = t.substr(0, q);
    if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
    auto decoded = PathUnescape(p);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    return true;
  }

  // Reads up to `n` body bytes; 0 at the end of the body.
  Result<size_t> ReadBody(bhttp::request_parser<bhttp::buffer_body>& parser, char* p, size_t n, uint64_t limit) {
    if (parser.is_done()) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      if (!Send("HTTP/1.1 100 Continue\r\n\r\n")) return Fail(Error::New("write: broken pipe"));
    }
    auto& body = parser.get().body();
    body.data = p;
    body.size = n;
    body.more = true;
    beast::error_code ec;
    bhttp::read(stream_, buffer_, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      if (ec == bhttp::error::partial_message || ec == net::error::eof) return Fail(Error::New("unexpected EOF"));
      return Fail(Error::New(ec.message()));
    }
    body_read_ += got;
    if (limit > 0 && body_read_ > limit) return Fail(ErrBodyTooLarge);
    return got;
  }

  Outcome ServeOne(Clock::time_point header_deadline) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(impl_.opt.max_header_bytes);
    // Our own limits apply while reading. (Beast 1.74 compares "no limit" as a limit
    // below every length, so the largest value stands for none.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    stream_.set_deadline(header_deadline);
    bhttp::read_header(stream_, buffer_, parser, ec);
    stream_.set_deadline(std::nullopt);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        Send(SimpleReply(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"));
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          Send(SimpleReply(400, "text/plain; charset=utf-8", "400 Bad Request"));
        }
      }
      // A time-out or a gone client: nothing to answer.
      return Outcome::kClose;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (!ParseTarget(req)) {
      Send(SimpleReply(400, "text/plain; charset=utf-8", "400 Bad Request"));
      return Outcome::kClose;
    }
    bool keep_alive = parser.keep_alive();
    if (parser.chunked()) {
      req.content_length = -1;
    } else if (auto cl = parser.content_length()) {
      req.content_length = static_cast<int64_t>(std::min<uint64_t>(*cl, INT64_MAX));
    }
    expect_continue_ = req.version >= 11 && EqualFold(req.Header("Expect"), "100-continue");
    sent_continue_ = false;
    body_read_ = 0;

    std::optional<MediaType> media = ParseMediaType(req.Header("Content-Type"));
    bool multipart = media && media->type == "multipart/form-data";
    std::vector<std::string> spooled;
    std::string spool_dir;
    if (multipart) {
      req.form_reader_ = [&]() -> Result<MultipartForm> {
        auto b = media->params.find("boundary");
        if (b == media->params.end() || b->second.empty()) {
          return Fail(Error::New("no multipart boundary param in Content-Type"));
        }
        if (impl_.opt.spool_check) {
          if (auto st = impl_.opt.spool_check(); !st) return Fail(st.error());
        }
        MultipartLimits limits;
        limits.max_value_bytes = impl_.opt.max_form_value_bytes;
        std::string root = impl_.SpoolDir();
        std::error_code mkdir_ec;
        if (std::filesystem::create_directories(root, mkdir_ec)) {
          std::filesystem::permissions(root, std::filesystem::perms::owner_all, mkdir_ec);
        }
        // A directory of the request's own, so that a handler may move a file out and
        // the clean-up can never meet another request's file of the same name.
        std::string tmpl = root + "/form-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("mkdir {}: {}", tmpl, ErrnoText(errno)));
        spool_dir = tmpl;
        limits.spool_dir = tmpl;
        BodyReadFunc read = [&](char* p, size_t n) { return ReadBody(parser, p, n, impl_.opt.max_form_bytes); };
        return ReadMultipartForm(read, b->second, limits, spooled);
      };
    } else if (!parser.is_done()) {
      if (req.content_length > 0 && static_cast<uint64_t>(req.content_length) > impl_.opt.max_body_bytes) {
        Send(TooLargeReply());
        return Outcome::kLinger;
      }
      if (req.content_length > 0) req.body_.reserve(static_cast<size_t>(req.content_length));
      while (true) {
        size_t old = req.body_.size();
        req.body_.resize(old + kBodyChunk);
        auto n = ReadBody(parser, req.body_.data() + old, kBodyChunk, 0);
        if (!n) return Outcome::kClose;  // the client left or sent a broken body
        req.body_.resize(old + *n);
        if (*n == 0) break;
        if (req.body_.size() > impl_.opt.max_body_bytes) {
          Send(TooLargeReply());
          return Outcome::kLinger;
        }
      }
    }

    auto [ctx, cancel] = orvel::Context::WithCancel(impl_.base_ctx);
    req.ctx = ctx;
    uint64_t key = impl_.Watch(c_, cancel);
    Response res;
    Outcome out = Outcome::kKeep;
    try {
      impl_.router->Serve(req, res);
    } catch (const std::exception& e) {
      Log().Error("http: panic serving {} {}: {}", req.method, req.target, e.what());
      out = Outcome::kClose;
    } catch (...) {
      Log().Error("http: panic serving {} {}: unknown exception", req.method, req.target);
      out = Outcome::kClose;
    }
    req.form_reader_ = nullptr;

    auto remove_spooled = [&] {
      if (spool_dir.empty()) return;
      std::error_code rm_ec;
      std::filesystem::remove_all(spool_dir, rm_ec);
      if (rm_ec) Log().Error("http: removing {}: {}", spool_dir, rm_ec.message());
      spool_dir.clear();
    };
    // A client that has its answer finds the upload gone; only a stream's producer
    // still runs after the handler and may read it.
    if (res.kind_ != Response::Kind::kStream) remove_spooled();
    if (out == Outcome::kKeep) {
      out = AfterHandler(parser, req, keep_alive);
      out = WriteResponse(req, res, ctx, cancel, out);
    }
    impl_.Unwatch(c_, key);
    cancel();
    remove_spooled();
    for (auto& fn : res.on_finish_) {
      try {
        fn();
      } catch (const std::exception& e) {
        Log().Error("http: finishing {} {}: {}", req.method, req.target, e.what());
      } catch (...) {
        Log().Error("http: finishing {} {}: unknown exception", req.method, req.target);
      }
    }
    return out;
  }

  // What the connection can do after the handler, given the body it left unread.
  Outcome AfterHandler(bhttp::request_parser<bhttp::buffer_body>& parser, const Request& req, bool keep_alive) {
    Outcome out = keep_alive ? Outcome::kKeep : Outcome::kClose;
    if (!parser.is_done()) {
      if (expect_continue_ && !sent_continue_) {
        // The client may still be holding its body back; the next bytes could be
        // either.
        out = Outcome::kClose;
      } else if (req.content_length >= 0 &&
                 static_cast<uint64_t>(req.content_length) - body_read_ > kMaxPostHandlerDrain) {
        out = Outcome::kLinger;
      } else {
        stream_.set_deadline(Clock::now() + impl_.opt.read_header_timeout);
        char scratch[16 * 1024];
        uint64_t drained = 0;
        while (!parser.is_done() && drained <= kMaxPostHandlerDrain) {
          auto n = ReadBody(parser, scratch, sizeof scratch, 0);
          if (!n || *n == 0) break;
          drained += *n;
        }
        stream_.set_deadline(std::nullopt);
        if (!parser.is_done()) out = Outcome::kLinger;
      }
    }
    std::lock_guard lock(impl_.mu);
    if (out == Outcome::kKeep && (c_->closing || impl_.shutting_down)) out = Outcome::kClose;
    return out;
  }

  Outcome WriteResponse(const Request& req, Response& res, const orvel::Context& ctx,
                        const orvel::Context::CancelFunc& cancel, Outcome out) {
    int status = res.status_ == 0 ? 200 : res.status_;
    if (status < 100 || status > 999) {
      Log().Error("http: invalid status code {} for {} {}", status, req.method, req.target);
      status = 500;
    }
    Headers h = res.headers;
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
    h.Del("Connection");
    if (!res.content_type_.empty()) h.Set("Content-Type", res.content_type_);
    if (!h.Has("Date")) h.Set("Date", HttpDate(std::chrono::system_clock::now()));
    bool head = req.method == "HEAD";
    bool bodyless = status < 200 || status == 204 || status == 304;

    auto connection = [&](Outcome o) {
      if (o != Outcome::kKeep) {
        h.Set("Connection", "close");
      } else if (req.version < 11) {
        h.Set("Connection", "keep-alive");
      }
    };

    switch (res.kind_) {
      case Response::Kind::kFile:
        return WriteFile(req, res, h, status, out, head);
      case Response::Kind::kStream:
        return WriteStream(req, res, h, status, ctx, cancel, out, head || bodyless);
      case Response::Kind::kNone:
      case Response::Kind::kBody:
        break;
    }
    if (!bodyless) h.Set("Content-Length", std::to_string(res.body_.size()));
    connection(out);
    std::string wire = HeaderBlock(status, h);
    if (!head && !bodyless) wire += res.body_;
    if (!Send(wire)) return Outcome::kClose;
    return out;
  }

  Outcome WriteFile(const Request& req, const Response& res, Headers& h, int status, Outcome out, bool head) {
    int ffd = ::open(res.file_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    int err = 0;
    if (ffd < 0) {
      err = errno;
    } else if (::fstat(ffd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      err = EISDIR;
    }
    if (err != 0) {
      if (ffd >= 0) ::close(ffd);
      Log().Error("http: serving file {}: {}", res.file_, ErrnoText(err));
      int code = 500;
      std::string_view text = "500 Internal Server Error";
      if (err == ENOENT || err == ENOTDIR || err == EISDIR) {
        code = 404;
        text = "404 page not found";
      } else if (err == EACCES || err == EPERM) {
        code = 403;
        text = "403 Forbidden";
      }
      Headers eh;
      eh.Set("Content-Type", "text/plain; charset=utf-8");
      eh.Set("Date", HttpDate(std::chrono::system_clock::now()));
      eh.Set("Content-Length", std::to_string(text.size()));
      if (out != Outcome::kKeep) eh.Set("Connection", "close");
      std::string wire = HeaderBlock(code, eh);
      if (!head) wire += text;
      return Send(wire) ? out : Outcome::kClose;
    }
    struct FileCloser {
      int fd;
      ~FileCloser() { ::close(fd); }
    } closer{ffd};

    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t start = 0, length = size;
    if (!h.Has("Content-Type")) h.Set("Content-Type", "application/octet-stream");
    if (status == 200 && (req.method == "GET" || head)) {
      h.Set("Last-Modified", HttpDate(std::chrono::system_clock::from_time_t(st.st_mtime)));
      h.Set("Accept-Ranges", "bytes");
      std::string range = req.Header("Range");
      std::string ims = req.Header("If-Modified-Since");
      if (!ims.empty() && range.empty()) {
        if (auto t = ParseHttpDate(ims); t && st.st_mtime <= *t) {
          h.Del("Content-Type");
          if (out != Outcome::kKeep) h.Set("Connection", "close");
          return Send(HeaderBlock(304, h)) ? out : Outcome::kClose;
        }
      }
      if (!range.empty() && !req.headers.Has("If-Range")) {
        auto r = ParseRange(range, size);
        if (!r) {
          std::string text = r.error().message();
          Headers eh;
          eh.Set("Content-Type", "text/plain; charset=utf-8");
          eh.Set("Content-Range", fmt::format("bytes */{}", size));
          eh.Set("Date", HttpDate(std::chrono::system_clock::now()));
          eh.Set("Content-Length", std::to_string(text.size()));
          if (out != Outcome::kKeep) eh.Set("Connection", "close");
          std::string wire = HeaderBlock(416, eh);
          if (!head) wire += text;
          return Send(wire) ? out : Outcome::kClose;
        }
        if (*r) {
          start = (*r)->start;
          length = (*r)->length;
          status = 206;
          h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
        }
      }
    }
    h.Set("Content-Length", std::to_string(length));
    if (out != Outcome::kKeep) {
      h.Set("Connection", "close");
    } else if (req.version < 11) {
      h.Set("Connection", "keep-alive");
    }
    if (!Send(HeaderBlock(status, h))) return Outcome::kClose;
    if (head) return out;
    off_t off = static_cast<off_t>(start);
    uint64_t left = length;
    while (left > 0) {
      ssize_t n = ::sendfile(fd_, ffd, &off, static_cast<size_t>(std::min<uint64_t>(left, 1 << 20)));
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitWritable(fd_, impl_.opt.write_timeout)) continue;
      }
      // The file shrank, a read failed, or the client is gone or stalled: the answer
      // cannot be completed, and the client must not take it for whole.
      if (n == 0) Log().Error("http: serving file {}: file ended early", res.file_);
      return Outcome::kAbort;
    }
    return out;
  }

  Outcome WriteStream(const Request& req, Response& res, Headers& h, int status, const orvel::Context& ctx,
                      const orvel::Context::CancelFunc& cancel, Outcome out, bool no_body) {
    bool chunked = req.version >= 11;
    if (no_body) {
      if (out != Outcome::kKeep) h.Set("Connection", "close");
      return Send(HeaderBlock(status, h)) ? out : Outcome::kClose;
    }
    if (chunked) {
      h.Set("Transfer-Encoding", "chunked");
    } else {
      out = Outcome::kClose;  // the end of the body is the end of the connection
    }
    if (out != Outcome::kKeep) h.Set("Connection", "close");
    if (!Send(HeaderBlock(status, h))) return Outcome::kClose;
    bool stop_now;
    {
      std::lock_guard lock(impl_.mu);
      c_->streaming = true;
      stop_now = impl_.shutting_down;
    }
    if (stop_now) cancel();
    ConnStreamWriter writer(fd_, chunked, ctx, cancel, impl_.opt.write_timeout);
    bool threw = false;
    try {
      if (res.stream_) res.stream_(writer);
    } catch (const std::exception& e) {
      Log().Error("http: stream of {} {} failed: {}", req.method, req.target, e.what());
      threw = true;
    } catch (...) {
      Log().Error("http: stream of {} {} failed: unknown exception", req.method, req.target);
      threw = true;
    }
    {
      std::lock_guard lock(impl_.mu);
      c_->streaming = false;
    }
    if (threw || writer.failed()) return Outcome::kAbort;
    if (chunked && !Send("0\r\n\r\n")) return Outcome::kClose;
    return out;
  }

  Impl& impl_;
  std::shared_ptr<Conn> c_;
  int fd_;
  FdStream stream_;
  beast::flat_buffer buffer_;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  uint64_t body_read_ = 0;
};

void Server::Impl::ServeConn(std::shared_ptr<Conn> c) {
  Outcome out = Outcome::kClose;
  try {
    Session s(*this, c);
    out = s.Run();
  } catch (const std::exception& e) {
    Log().Error("http: connection failed: {}", e.what());
  } catch (...) {
    Log().Error("http: connection failed: unknown exception");
  }
  if (out == Outcome::kLinger) {
    // Read what the client still sends for a moment, so that closing with unread data
    // does not reset the connection before the client has read the answer.
    ::shutdown(c->fd, SHUT_WR);
    auto deadline = Clock::now() + kLingerTime;
    char scratch[16 * 1024];
    size_t total = 0;
    while (total < (8u << 20)) {
      int ms = PollTimeout(deadline);
      if (ms == 0) break;
      pollfd pfd{c->fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(c->fd, scratch, sizeof scratch, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }
  {
    std::lock_guard lock(mu);
    c->state = Conn::State::kDone;
    // Normally each request unwatches itself; after an escaped exception it could not.
    for (auto it = watched.begin(); it != watched.end();) {
      if (it->second == c) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (out == Outcome::kAbort) {
    linger lg{1, 0};  // a reset, not an orderly end
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(c->fd);
  cv.notify_all();
  Wake(wake_fd);  // the accept loop joins finished threads when it wakes
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions options) {
  CatchSigpipe();
  impl_ = std::make_unique<Impl>(std::move(router), std::move(options));
}

Server::~Server() = default;

Status Server::Listen(const std::string& path) { return impl_->Listen(path); }

Status Server::Serve() { return impl_->Serve(); }

void Server::Shutdown(std::chrono::milliseconds grace) { impl_->Shutdown(grace); }

}  // namespace orvel::edge::web
