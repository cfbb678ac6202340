#include "orvel-edge/pkg/core/server/server.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/root.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/answer_pace.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/server/recovery.h"
#include "orvel-edge/internal/server/upload_spool.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/paths.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/edgef/profile.h"

namespace orvel::edge::core::server {
namespace {

const edgef::Logger kLog("internalServer");
const edgef::Logger kHttpLog("httpServer");

web::ServerOptions Options() {
  web::ServerOptions o;
  o.read_header_timeout = kReadHeaderTimeout;
  // Uploads are spooled below the process's temporary root, and never below a root that
  // is no longer the process's own, within the one budget of that disk that the audit
  // socket's server shares.
  orvel::edge::server::UseUploadSpool(o, "internalServer");
  o.log = [](std::string_view line) { kHttpLog.Error("{}", line); };
  // Long answers are shared by account, and a live stream ends with the session or API
  // token that nginx admitted it with.
  orvel::edge::server::UseActingUser(o);
  orvel::edge::server::UseAnswerPace(o, edgef::defaultProfile().httpServer);
  return o;
}

// Lets nginx's workers connect: the socket's group becomes kFrontEndGroup, mode 0660.
// Without that group (or the right to give it) the socket stays root's alone.
void OpenToFrontEnd(const std::string& path) {
  group grp{}, *found = nullptr;
  std::vector<char> buf(4096);
  const std::string name(kFrontEndGroup);
  if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    kLog.Warn("no group {}: the socket {} is root's alone", name, path);
    return;
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), grp.gr_gid) != 0 || ::chmod(path.c_str(), 0660) != 0) {
    kLog.Warn("cannot open the socket {} to group {}: {}", path, name, ErrnoText(errno));
  }
}

}  // namespace

InternalAPIServer::InternalAPIServer(core::Bootstrap& root, std::string socket_path,
                                     std::chrono::milliseconds shutdown_grace)
    : root_(root), socket_path_(std::move(socket_path)), shutdown_grace_(shutdown_grace) {
  // The router belongs to the bootstrap, which outlives every component: the server
  // only borrows it.
  in_server_ = std::make_unique<web::Server>(root_.Router(), Options());
  root_.Router().Use(orvel::edge::server::Recovery);
  // The platform tools a request runs count toward its client's share of them.
  root_.Router().Use(orvel::edge::server::PlatformToolsOfClient);
  // The socket accepts while later boot phases still register their routes: until the
  // API server, the last of them, installs the not-found answer, a request for a route
  // not yet there is told to come back, in the envelope, rather than that it does not
  // exist.
  root_.Router().NoRoute(
      {[](web::Context& c) {
        c.res.headers.Set("Retry-After", std::to_string(kStartingRetryAfterSeconds));
        throw orvel::edge::server::HttpError(503, std::string(kStartingMessage));
      }});
}

InternalAPIServer::~InternalAPIServer() { (void)Stop(); }

Status InternalAPIServer::Start() {
  if (serving_.joinable()) return {};
  // The socket is bound before Start returns, so that it exists once the daemon says
  // it is ready; a failure is only logged, and the daemon goes on without its socket.
  // Listen replaces a stale socket file of an earlier run, binds under a restrictive
  // mode and then gives the socket mode 0644, so that only root can connect, until the
  // front end's group is let in.
  if (auto st = in_server_->Listen(socket_path_); !st) {
    kLog.Error("{}", st.error().message());
    return {};
  }
  OpenToFrontEnd(socket_path_);
  // A stream has no end of its own, and nginx, stopped before this server, would wait
  // for those it passes on: they end as the stop begins, as a session's end ends them.
  end_streams_.emplace(root_.Context().Token(), std::function<void()>([srv = in_server_.get()] { srv->EndStreams(); }));
  kLog.Info("Listening and serving HTTP on unix:/ {}", socket_path_);
  serving_ = std::jthread([this] { Serve(); });
  return {};
}

void InternalAPIServer::Serve() {
  Status served = in_server_->Serve();
  if (served) return;
  // The end of a shutdown that Stop asked for is no failure: said, not logged as an error.
  if (served.error().Is(web::ErrServerClosed)) {
    kLog.Info("{}", served.error().message());
  } else {
    kLog.Error("{}", served.error().message());
  }
}

Status InternalAPIServer::Stop() {
  end_streams_.reset();
  in_server_->Shutdown(shutdown_grace_);
  if (serving_.joinable()) serving_.join();
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<InternalAPIServer>(root, RootPath(edgef::kCoreSocketPath));
}

}  // namespace orvel::edge::core::server
