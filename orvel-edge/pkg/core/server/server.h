// The internal API server: the component "internalServer" of boot phase "base". It
// serves the one shared router on the daemon's Unix socket "/run/orvel-edge/core.sock"
// (below ORVEL_ROOT), through which nginx forwards remote requests and local programs
// call the daemon, and installs the recovery stage that turns every failure of a
// request handler into the error envelope.
//
//   phases[1].services = {{.name = "internalServer", .new_func = server::New}, ...};
//
// The socket is opened by Start (so it exists once the daemon reports ready) and served
// on the component's serving thread; a socket that cannot be opened is logged and the
// daemon goes on without it. It belongs to root and to the group of nginx's unprivileged
// workers (kFrontEndGroup), mode 0660: nginx forwards remote requests through it, and
// the local programs that call the daemon run as root. The live streams it serves end as
// the stop begins (the root context ends), before any component stops: nginx, which the
// HTTPS front end stops first, waits for the streams it passes on. Stop waits up to 5
// seconds for requests in progress. Start and Stop are called by the bootstrap, one at a
// time.
//
// See also: the HTTP server it runs is lib/web/server.h; error envelopes are
// internal/server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::core::server {

// How long Stop waits for requests in progress.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// The group whose members may connect: nginx's workers run as its user.
inline constexpr std::string_view kFrontEndGroup = "www-data";
// Time allowed for a request's header to arrive.
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};
// The answer (503) for a route not yet registered while the daemon boots.
inline constexpr std::string_view kStartingMessage = "service is starting, try again later";
// When a client told so may come again: the daemon's boot takes a few seconds.
inline constexpr int kStartingRetryAfterSeconds = 2;

class InternalAPIServer final : public core::Service {
 public:
  // Builds the server over root's router and installs the recovery stage on it; opens
  // nothing yet. `socket_path` is the file to listen on (already resolved).
  InternalAPIServer(core::Bootstrap& root, std::string socket_path,
                    std::chrono::milliseconds shutdown_grace = kShutdownGrace);
  ~InternalAPIServer() override;

  // Opens the socket and starts the serving thread. Never fails.
  [[nodiscard]] Status Start() override;
  // Shuts the server down (up to the grace for requests in progress) and waits for the
  // serving thread. Never fails.
  [[nodiscard]] Status Stop() override;

 private:
  void Serve();

  core::Bootstrap& root_;
  std::string socket_path_;
  std::chrono::milliseconds shutdown_grace_;
  std::unique_ptr<web::Server> in_server_;
  // Ends the server's streams when the root context ends; gone before the server.
  std::optional<std::stop_callback<std::function<void()>>> end_streams_;
  std::jthread serving_;  // the serving thread, joined by Stop
};

// The component on "/run/orvel-edge/core.sock".
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::core::server
