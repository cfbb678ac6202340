// A small HTTP/1.1 client for the daemon's own Unix sockets, on the same HTTP library
// as the server (Boost.Beast): the URL names a placeholder host ("http://_/api/v1/core-db")
// that the socket transport ignores. No proxy, no cookies, no compression; redirects
// are followed (at most 10).
//
//   UnixHttpClient client(orvel::RootPath("/run/orvel-edge/core.sock"));
//   HttpRequest req{.method = "GET", .url = "http://_/api/v1/core-db",
//                   .headers = {{"Content-Type", "application/json"}}, .timeout = 30s};
//   Result<HttpResponse> r = client.Do(req);
//   if (!r) log.Info("failed to show data, err:{}", r.error());   // texts such as:
//   // Get "http://_/api/v1/core-db": dial unix /run/orvel-edge/core.sock: connect: no such file or directory
//   else if (r->status == 200) fmt::print("{}\n", r->body);
//
//   // A server-sent stream, until the callback returns false or ctx ends:
//   client.Stream(req, ctx, [](std::string_view chunk) { Handle(chunk); return true; });
//
// A time-out fails with an error that Is(ErrDeadlineExceeded), an ended context with
// its own error (ErrContextCanceled or ErrDeadlineExceeded).
//
// Connections: by default each call has a connection of its own, closed after it. A
// client made with `keep_idle` > 0 keeps up to that many connections open after calls
// whose answer allows it, and the next calls reuse them; a kept connection that the
// server has closed meanwhile is replaced by a fresh one within the same call (and its
// time-out). A request that sends "Connection: close" never leaves its connection
// behind. Copies of a client share its kept connections; one client may be used from
// several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace orvel {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://_/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty (or when the method is POST, PUT or PATCH)
  // The whole exchange (connect, send, complete answer); 0: none.
  std::chrono::milliseconds timeout{0};
  // A longer answer body fails the call ("http: response body too large"); 0: none.
  uint64_t max_body_bytes = 0;
  // Called with each answer's status and headers as soon as they have arrived, before
  // any of its body: a Stream caller learns what the chunks that follow belong to (a
  // redirect's answer comes first), and keeps the status when the body then fails.
  std::function<void(const HttpResponse&)> on_head{};
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;                                          // empty for Stream

  // The first value of a header (names compare case-insensitively); "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
};

class UnixHttpClient {
 public:
  explicit UnixHttpClient(std::string socket_path, size_t keep_idle = 0);

  // Sends the request and reads the whole answer. Any HTTP status is a success here.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req) const;
  // As Do, ending early (with ctx's error) when ctx ends.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req, const Context& ctx) const;

  // Hands the answer body to `on_chunk` as it arrives, until the body ends, the
  // callback returns false (a success), or ctx ends (ctx's error). The returned
  // response has the status and headers, and an empty body.
  [[nodiscard]] Result<HttpResponse> Stream(const HttpRequest& req, const Context& ctx,
                                            const std::function<bool(std::string_view)>& on_chunk) const;

  const std::string& socket_path() const { return socket_path_; }

  struct Idle;  // the kept connections (internal)

 private:
  std::string socket_path_;
  std::shared_ptr<Idle> idle_;  // kept connections; null when none are kept
};

}  // namespace orvel
