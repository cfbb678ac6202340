// The daemon's HTTP/1.1 server on a Unix stream socket, serving one shared Router.
//
// Each connection is served on a thread of its own (handlers may block on outside
// tools), up to `max_connections`; further connections wait in the listen backlog, and
// an idle keep-alive connection is closed to make room for them. The request header
// must arrive within `read_header_timeout` (counted from the accept for a connection's
// first request, from the first byte for later ones); a client that accepts no answer
// byte for `write_timeout` is dropped, so a reader that stops reading cannot hold a
// thread forever. A client that hangs up ends its request's ctx (Request::ctx).
//
// Bodies: a body that is not a multipart form is read into memory before the handler
// runs, up to `max_body_bytes` (a longer one answers 413 and closes the connection); a
// multipart/form-data body is read when the handler first calls Request::Form(), its
// file parts spooled to files in a directory of the request's own below `spool_dir` as
// they arrive, so memory stays flat for any upload size. That directory is removed once
// the handler returns, before the answer is sent (after the stream of a Stream answer);
// a handler that keeps an upload moves or copies it elsewhere.
//
//   auto router = std::make_shared<Router>();
//   Server srv(router);                                 // default options
//   if (auto st = srv.Listen(orvel::RootPath("/run/orvel-edge/core.sock")); !st) {
//     log.Error("{}", st.error());
//     return;
//   }
//   std::jthread t([&] { auto st = srv.Serve(); log.Error("{}", st.error()); });
//   ...
//   srv.Shutdown(5s);   // Serve returns ErrServerClosed ("http: Server closed")
//
// Shutdown, Listen and Serve may be called from different threads; Serve runs on one
// thread at a time. Destroy the server only after Serve has returned: the destructor
// cuts remaining connections and joins their threads (a handler still running is
// waited for, so handlers should follow Request::ctx).
//
// Writes to a gone client must fail, not kill the daemon: sockets are written with
// MSG_NOSIGNAL, and the first server made catches SIGPIPE process-wide with a handler
// that does nothing (unless the program set its own disposition). Unlike SIG_IGN, a
// handler is reset by exec, so the daemon's children keep the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::web {

// What Serve returns once the server was shut down.
inline const Error ErrServerClosed = Error::New("http: Server closed");

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{5000};
  // Longest time without progress while writing an answer.
  std::chrono::milliseconds write_timeout{30000};
  size_t max_connections = 128;
  uint32_t max_header_bytes = 64 * 1024;
  // Bodies that are not multipart forms, held in memory.
  uint64_t max_body_bytes = 32ULL << 20;
  // The text fields of a multipart form together, held in memory.
  uint64_t max_form_value_bytes = 10ULL << 20;
  // A whole multipart body; 0: no limit but the disk.
  uint64_t max_form_bytes = 0;
  // Where multipart file parts are spooled (created 0700 when missing); "": $TMPDIR,
  // else /tmp. The daemon passes a directory below its temporary root.
  std::string spool_dir;
  // Run before anything is spooled; a failure refuses the form with its error (the
  // daemon checks that its temporary root is still its own).
  std::function<Status()> spool_check;
};

class Server {
 public:
  explicit Server(std::shared_ptr<const Router> router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes any file at `path` (a stale socket of an earlier run), binds a Unix stream
  // socket there (made 0600 before the bind, so no other user can connect before the
  // mode is set), listens, and sets the file's mode to 0644. Errors read as
  // "listen unix <path>: bind: address already in use".
  [[nodiscard]] Status Listen(const std::string& path);

  // Accepts and serves connections until Shutdown; then closes the listener, removes
  // the socket file (when it is still the one this server bound) and returns
  // ErrServerClosed without waiting for requests in progress. Returns ErrServerClosed
  // at once when Shutdown came first.
  [[nodiscard]] Status Serve();

  // Stops accepting, closes idle connections, ends the ctx of running streams, and
  // waits up to `grace` for requests in progress; those still running then have their
  // ctx ended and their connections cut, and Shutdown returns without waiting further.
  // Later calls only repeat the cut.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::edge::web
