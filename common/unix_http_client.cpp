/*
 * Runs HTTP/1.1 calls over a Unix stream socket. Each public call builds an Exchange, whose Run
 * loops over redirects; in each round Attempt takes a kept connection or dials one, and Exchange1
 * sends the request and feeds the received bytes to ResponseParser, which fills the HttpResponse
 * and passes the body to a sink. The sockets do not block: waiting is done in poll, bounded by one
 * deadline for the whole call and woken through an eventfd when the context ends. Calls share only
 * the Idle pool, which its mutex guards.
 */
#include "common/unix_http_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>

// GCC 12 warns about boost::optional inside Beast's parser (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace orvel {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;

// The connections a client keeps between calls.
struct UnixHttpClient::Idle {
  explicit Idle(size_t max) : max(max) {}

  // A kept connection that is still usable: the server has neither closed it nor sent
  // anything unasked.
  UniqueFd Take() {
    std::lock_guard lock(mu);
    while (!conns.empty()) {
      UniqueFd fd = std::move(conns.back());
      conns.pop_back();
      pollfd pfd{fd.get(), POLLIN | POLLRDHUP, 0};
      // The zero time-out makes this a check and not a wait, so holding the lock is cheap. With
      // any event or error the descriptor is closed at the end of the iteration and the next one
      // is tried.
      if (::poll(&pfd, 1, 0) == 0) return fd;
    }
    return {};
  }
  void Put(UniqueFd fd) {
    std::lock_guard lock(mu);
    // When the pool is full the connection is not stored, and closes as the parameter is
    // destroyed.
    if (conns.size() < max) conns.push_back(std::move(fd));
  }

  const size_t max;
  std::mutex mu;
  std::vector<UniqueFd> conns;
};

namespace {

constexpr int kMaxRedirects = 10;
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadChunk = 16 * 1024;

// "Get", "Post": the operation word of the error texts callers log.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = AsciiLower(op[i]);
  return op;
}

// Beast's response parser writing into an HttpResponse; the body goes to `sink`, which
// returns false to stop reading.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  ResponseParser(HttpResponse& resp, const std::function<bool(std::string_view)>& sink,
                 const std::function<void(const HttpResponse&)>& on_head)
      : resp_(resp), sink_(sink), on_head_(on_head) {}
  bool stopped() const { return stopped_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    resp_.status = code;
    // Each message starts with an empty list, so headers of a "100 Continue" do not end up in the
    // final answer.
    resp_.headers.clear();
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    resp_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {
    // An interim answer ("100 Continue") is not the answer.
    bool interim = resp_.status >= 100 && resp_.status < 200 && resp_.status != 101;
    if (on_head_ && !interim) on_head_(resp_);
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return Sink(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return Sink(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Claims the whole piece as consumed even when the sink refuses it. The error code only breaks
  // off put(), so the caller has to look at stopped() before it treats the code as a failure.
  size_t Sink(boost::beast::string_view body, error_code& ec) {
    if (!body.empty() && !sink_(std::string_view(body.data(), body.size()))) {
      stopped_ = true;
      ec = bhttp::error::need_buffer;  // ends this put; the caller sees stopped()
    }
    return body.size();
  }

  // Borrowed for the parser's lifetime: in Exchange1 the sink is declared before the parser and so
  // outlives it.
  HttpResponse& resp_;
  const std::function<bool(std::string_view)>& sink_;
  const std::function<void(const HttpResponse&)>& on_head_;
  bool stopped_ = false;
};

// The host and the request-target of an "http://host/path?query" URL.
struct Target {
  std::string host;
  std::string path;
};

std::optional<Target> ParseUrl(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  size_t slash = url.find_first_of("/?");
  Target t{std::string(url.substr(0, slash)), slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
  if (t.path.front() == '?') t.path.insert(0, "/");
  for (char c : t.host + t.path) {
    // A blank or line break would break up the request line. The cast keeps bytes from 0x80 up
    // from comparing as negative numbers, which would reject them too.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  return t;
}

// One call of the client: the request, its redirects, and the reading of the answer.
class Exchange {
 public:
  Exchange(const std::string& socket, const HttpRequest& req, const Context* ctx,
           const std::function<bool(std::string_view)>* on_chunk, UnixHttpClient::Idle* idle)
      : socket_(socket), req_(req), ctx_(ctx), on_chunk_(on_chunk), idle_(idle) {}

  Result<HttpResponse> Run() {
    // method_ and url_ change with redirects, while op_ is set once and error texts quote
    // req_.url, so a failure names the request the caller made.
    method_ = req_.method.empty() ? "GET" : req_.method;
    op_ = OpName(method_);
    url_ = req_.url;
    // Set once, so redirects, connection attempts and the retry all draw on the same time.
    if (req_.timeout.count() > 0) deadline_ = Clock::now() + req_.timeout;
    if (ctx_ != nullptr) {
      if (ctx_->Done()) return Fail(CtxFailure());
      // poll cannot wait on a stop token, so a stop callback makes this descriptor readable. If
      // the context ends between the check above and the registration, the callback runs at once
      // during construction, so the stop is not missed.
      wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake_.valid()) {
        int efd = wake_.get();
        on_stop_.emplace(ctx_->Token(), std::function<void()>([efd] {
                           uint64_t one = 1;
                           [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
                         }));
      }
    }
    std::string body = req_.body;
    // These methods announce even an empty body, as "Content-Length: 0".
    bool send_body = !body.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    for (int redirects = 0;; ++redirects) {
      auto target = ParseUrl(url_);
      if (!target) return Fail(Failure(fmt::format("unsupported URL {}", Quote(url_))));
      HttpResponse resp;
      auto st = Attempt(*target, body, send_body, resp);
      if (!st) return Fail(st.error());
      std::string location = resp.Header("Location");
      bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                      resp.status == 308;
      // A redirect status without a Location is returned as an ordinary answer, and so is a
      // redirect whose body the callback chose to stop.
      if (!redirect || location.empty() || on_chunk_stopped_) return resp;
      // The count starts at 0, so the tenth redirect answer in a row fails the call.
      if (redirects + 1 >= kMaxRedirects) return Fail(Failure("stopped after 10 redirects"));
      url_ = Resolve(*target, location);
      // Only 307 and 308 repeat the method and body.
      if (resp.status != 307 && resp.status != 308 && method_ != "HEAD") {
        // For example, a POST answered with 303 goes on as a GET without body or Content-Length; a
        // HEAD stays a HEAD.
        method_ = "GET";
        body.clear();
        send_body = false;
      }
    }
  }

 private:
  enum class Wait { kReady, kTimeout, kEnded };

  Error Failure(std::string_view what) const { return Errorf("{} {}: {}", op_, Quote(req_.url), what); }
  Error CtxFailure() const {
    Error why = ctx_->Err().value_or(ErrContextCanceled);
    return Wrap(why, "{} {}: {}", op_, Quote(req_.url), why);
  }
  Error TimeoutFailure() const {
    return Wrap(ErrDeadlineExceeded, "{} {}: {} ({})", op_, Quote(req_.url), ErrDeadlineExceeded,
                got_headers_ ? "Client.Timeout or context cancellation while reading body"
                             : "Client.Timeout exceeded while awaiting headers");
  }
  Error WaitFailure(Wait w) const { return w == Wait::kEnded ? CtxFailure() : TimeoutFailure(); }

  // Waits until `fd` is ready for `events` (or failed: the next call tells how).
  Wait WaitFor(int fd, short events) const {
    while (true) {
      int ms = -1;
      if (deadline_) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and report the time-out too
        // early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return Wait::kTimeout;
        // poll takes an int; a longer wait is done in slices, as the loop works out the rest anew.
        ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
      }
      pollfd pfds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(pfds, wake_.valid() ? 2 : 1, ms);
      // Checked before readiness, so an ended context wins over data that arrived at the same
      // time.
      if (ctx_ != nullptr && ctx_->Done()) return Wait::kEnded;
      if (r > 0 && pfds[0].revents != 0) return Wait::kReady;
      if (r < 0 && errno != EINTR) return Wait::kReady;
    }
  }

  Result<UniqueFd> Connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the zeroed addr supplies: with Linux's
    // 108-byte sun_path, 107 bytes is the longest that fits.
    if (socket_.size() >= sizeof addr.sun_path) {
      return Fail(Failure(fmt::format("dial unix {}: connect: {}", socket_, ErrnoText(EINVAL))));
    }
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    auto backoff = std::chrono::milliseconds(1);
    while (true) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd.valid()) return Fail(Failure(fmt::format("dial unix {}: socket: {}", socket_, ErrnoText(errno))));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      int err = errno;
      if (err != EAGAIN) return Fail(Failure(fmt::format("dial unix {}: connect: {}", socket_, ErrnoText(err))));
      // The server's backlog is full: try again shortly, within the call's bounds.
      if (deadline_ && Clock::now() + backoff >= *deadline_) return Fail(TimeoutFailure());
      // Serves as a pause that the context's end can cut short. The pauses grow 1, 2, 4 up to 64
      // ms and then stay at 100 ms.
      pollfd w{wake_.get(), POLLIN, 0};
      ::poll(&w, wake_.valid() ? 1 : 0, static_cast<int>(backoff.count()));
      if (ctx_ != nullptr && ctx_->Done()) return Fail(CtxFailure());
      backoff = std::min(backoff * 2, std::chrono::milliseconds(100));
    }
  }

  // Sends and receives on a kept connection when there is one, else on a fresh one. A
  // kept connection that the server closed before answering (its keep-alive time-out
  // met the request) costs one more try on a fresh connection.
  Status Attempt(const Target& target, const std::string& body, bool send_body, HttpResponse& resp) {
    // Built before a connection is taken, because it also sets close_ and head_error_; a bad
    // header thus fails the call with nothing sent.
    std::string head = RequestHead(target, body.size(), send_body);
    if (!head_error_.empty()) return Fail(Failure(head_error_));
    if (idle_ != nullptr) {
      if (UniqueFd kept = idle_->Take(); kept.valid()) {
        bool untouched = false;
        auto st = Exchange1(std::move(kept), head, body, resp, untouched);
        // Time-outs and an ended context leave `untouched` false, so they are returned and not
        // retried.
        if (st || !untouched) return st;
        resp = HttpResponse();
      }
    }
    auto fd = Connect();
    if (!fd) return Fail(fd.error());
    bool untouched = false;
    return Exchange1(std::move(*fd), head, body, resp, untouched);
  }

  std::string RequestHead(const Target& target, size_t body_size, bool send_body) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", method_, target.path);
    bool has_host = false;
    close_ = false;
    for (const auto& [k, v] : req_.headers) {
      // A line break inside a name or value would start a header line of its own. The error is
      // only recorded here, and Attempt acts on it.
      for (char c : k + v) {
        if (c == '\r' || c == '\n' || c == '\0') head_error_ = fmt::format("invalid header field {}", Quote(k));
      }
      // The client frames the body itself, so the caller's framing headers are dropped: a second
      // length could contradict the one added below.
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
      has_host = has_host || EqualFold(k, "Host");
      if (EqualFold(k, "Connection") && EqualFold(TrimBlanks(v), "close")) close_ = true;
      head += k;
      head += v.empty() ? ":" : ": ";
      head += v;
      head += "\r\n";
    }
    // The first line break ends the request line, so Host becomes the first header.
    if (!has_host) head.insert(head.find("\r\n") + 2, fmt::format("Host: {}\r\n", target.host));
    if (send_body) head += fmt::format("Content-Length: {}\r\n", body_size);
    head += "\r\n";
    return head;
  }

  Status SendAll(int fd, std::string_view data, bool& untouched) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
      // which by default ends the process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Wait w = WaitFor(fd, POLLOUT); w != Wait::kReady) return Fail(WaitFailure(w));
        continue;
      }
      int err = errno;
      // Both errors mean that the server has dropped the connection, which on a kept one lets
      // Attempt try again.
      untouched = err == EPIPE || err == ECONNRESET;
      return Fail(Failure(fmt::format("write unix {}: {}", socket_, ErrnoText(err))));
    }
    return {};
  }

  // One request and its answer on `fd`. `untouched` tells that the connection failed
  // before any byte of an answer arrived.
  Status Exchange1(UniqueFd fd, const std::string& head, const std::string& body, HttpResponse& resp,
                   bool& untouched) {
    untouched = false;
    if (auto st = SendAll(fd.get(), head, untouched); !st) return st;
    if (auto st = SendAll(fd.get(), body, untouched); !st) return st;

    uint64_t received = 0;
    bool too_large = false;
    std::function<bool(std::string_view)> sink = [&](std::string_view chunk) {
      // Counted before delivery, so the piece that crosses the limit is not passed on: with a
      // limit of 10 and two pieces of 6 bytes, the first is delivered and the second fails the
      // call.
      received += chunk.size();
      if (req_.max_body_bytes > 0 && received > req_.max_body_bytes) {
        too_large = true;
        return false;
      }
      if (on_chunk_ != nullptr) {
        if (!(*on_chunk_)(chunk)) {
          on_chunk_stopped_ = true;
          return false;
        }
        return true;
      }
      resp.body.append(chunk);
      return true;
    };
    std::optional<ResponseParser> parser;
    auto fresh_parser = [&] {
      // A parser handles a single message, so each interim answer needs a new one for what
      // follows.
      parser.emplace(resp, sink, req_.on_head);
      parser->header_limit(kMaxHeaderBytes);
      // Lifts Beast's own body limit, leaving max_body_bytes as the one that counts.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // Lets one put() go on from the headers into the body instead of stopping between them.
      parser->eager(true);
      // An answer to HEAD may carry a Content-Length but has no body; without this the parser
      // would wait for bytes that never come.
      if (method_ == "HEAD") parser->skip(true);
    };
    fresh_parser();
    got_headers_ = false;
    std::string buf;
    bool any = false;
    while (true) {
      if (!buf.empty()) {
        error_code ec;
        size_t used = parser->put(boost::asio::buffer(buf.data(), buf.size()), ec);
        // What the parser did not use, such as half a header line, stays in front of the next
        // bytes received.
        buf.erase(0, used);
        if (parser->is_header_done()) got_headers_ = true;
        // Must come before stopped(): the size limit stops the parser too, and would otherwise
        // pass for a callback that had seen enough, which is a success.
        if (too_large) return Fail(Failure("http: response body too large"));
        if (parser->stopped()) return {};
        if (ec && ec != bhttp::error::need_more) return Fail(Failure(ec.message()));
        if (parser->is_done()) {
          // An interim answer ("100 Continue") precedes the real one.
          if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
            // buf is kept, since the real answer may have arrived in the same read as the interim
            // one.
            fresh_parser();
            continue;
          }
          // Kept only with nothing left in buf: surplus bytes would be lost here, and the
          // connection would no longer be at the start of an answer. In the other cases it closes
          // on return.
          if (idle_ != nullptr && !close_ && parser->keep_alive() && buf.empty()) idle_->Put(std::move(fd));
          return {};
        }
        if (!ec) continue;
      }
      char chunk[kReadChunk];
      ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        any = true;
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Wait w = WaitFor(fd.get(), POLLIN); w != Wait::kReady) return Fail(WaitFailure(w));
        continue;
      }
      // recv returning 0 is an orderly close and sets no errno, so 0 stands for it below.
      int err = n < 0 ? errno : 0;
      if (!any) {
        untouched = true;
        return Fail(Failure(err == 0 ? "EOF" : fmt::format("read unix {}: {}", socket_, ErrnoText(err))));
      }
      // An answer with neither a length nor chunks ends where the server closes the connection.
      // Only an orderly close counts as that end; a reset may have cut the body short.
      if (err == 0 && parser->got_some() && parser->is_header_done() && parser->need_eof()) {
        error_code ec;
        parser->put_eof(ec);
        if (!ec) return {};
      }
      // A cut-short answer, whether the server closed or reset the connection.
      return Fail(Failure("unexpected EOF"));
    }
  }

  std::string Resolve(const Target& base, const std::string& location) const {
    // Another host in the URL changes only the Host header: the connection still goes to the same
    // socket.
    if (location.starts_with("http://")) return location;
    if (location.starts_with("/")) return "http://" + base.host + location;
    // A relative location replaces what follows the last '/' of the path, query left out: from
    // "/a/b?x=1", "c" leads to "/a/c".
    std::string dir = base.path.substr(0, base.path.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    return "http://" + base.host + dir + location;
  }

  // Borrowed from the caller: an Exchange is a temporary that lives only as long as its Run().
  const std::string& socket_;
  const HttpRequest& req_;
  const Context* ctx_;
  const std::function<bool(std::string_view)>* on_chunk_;
  UnixHttpClient::Idle* idle_;

  std::string method_, op_, url_;
  std::optional<Clock::time_point> deadline_;
  UniqueFd wake_;  // readable once ctx_ ends
  // Declared after wake_ and so destroyed before it: the destructor waits for a callback running
  // on another thread, which therefore cannot write to a descriptor already closed.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::string head_error_;
  bool close_ = false;
  bool got_headers_ = false;
  bool on_chunk_stopped_ = false;
};

}  // namespace

// With keep_idle 0 the pool stays null, which Exchange takes as a fresh connection for each
// attempt and none kept afterwards.
UnixHttpClient::UnixHttpClient(std::string socket_path, size_t keep_idle)
    : socket_path_(std::move(socket_path)), idle_(keep_idle > 0 ? std::make_shared<Idle>(keep_idle) : nullptr) {}

// An absent header and one with an empty value both give ""; Values tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Repeated headers come back as separate values, in the order they arrived.
std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Result<HttpResponse> UnixHttpClient::Do(const HttpRequest& req) const {
  return Exchange(socket_path_, req, nullptr, nullptr, idle_.get()).Run();
}

Result<HttpResponse> UnixHttpClient::Do(const HttpRequest& req, const Context& ctx) const {
  return Exchange(socket_path_, req, &ctx, nullptr, idle_.get()).Run();
}

Result<HttpResponse> UnixHttpClient::Stream(const HttpRequest& req, const Context& ctx,
                                            const std::function<bool(std::string_view)>& on_chunk) const {
  // Passing on_chunk sends the body to the callback instead of resp.body; the two Do calls pass
  // null there.
  return Exchange(socket_path_, req, &ctx, &on_chunk, idle_.get()).Run();
}

}  // namespace orvel
