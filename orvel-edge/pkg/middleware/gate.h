// The authentication gate: the handler that answers nginx's authorisation subrequest
// (GET "/api/v1/auth") before nginx forwards a client's request to the daemon. It admits
// a request that carries a valid bearer token whose holder's permissions grant the
// method on the URI (the permission tree decides), or a WebSocket upgrade that carries
// a valid one-time WebSocket token, and names the user to nginx in "X-Auth-Uid" and
// "X-Auth-Username", which nginx copies onto the forwarded request. A request made with
// an API token is named as the token's owner, and the token's record id goes in
// "X-Auth-Token-Id" (server::kApiTokenIDHeader); one made in a login session names that
// session in "X-Auth-Session-Id" (server::kSessionIDHeader), so that a live stream it
// opens can end with it (server::StreamGrant).
//
//   g.GET("", [](web::Context& c) {              // the subrequest route
//     middleware::Authenticate()(c);              // throws HttpError when refused
//     c.res.Json(200, {{"data", "ok"}});
//   });
//   g.GET("/websocket-token", middleware::Authenticate(), [](web::Context& c) {
//     auto t = middleware::GetWebSocketToken(c);  // for the user the gate admitted
//     ...
//   });
//
// What the gate reads of the subrequest: "X-Real-Method", "X-Original-URI", "X-Scheme"
// (which login cookie may carry the token), "X-Auth-Content-Length" with
// "Content-Length" (the size rule), "Sec-WebSocket-Version" (a WebSocket upgrade), and
// the token in "Authorization: Bearer <token>" or in the cookie "authorization-https" /
// "authorization-http" (by the scheme) holding "Bearer <token>" URL-encoded.
//
// Refusals (server::HttpError, code = status):
//   401 "unknown token"        no bearer token; a WebSocket upgrade whose token is
//                              unknown, used, expired, or not good for this request
//   400 "invalid content length" / "invalid auth content length"
//   413 "content is too large" the declared body exceeds "X-Auth-Content-Length"
//   401 "expired"              the token does not verify or its session is gone
//   401 "invalid user"         the token's user id is negative
//   403 "forbidden"            the permissions do not grant the request
// Nothing the gate refuses changes any state.
//
// The decision is taken on the path the request will reach: "X-Original-URI" is
// normalised as nginx does (original_uri.h) and a URI that does not normalise cleanly
// is refused like one the permissions do not grant.
//
// WebSocket tokens: a user admitted by the gate may ask for a one-time token (issued
// with 64 random bytes as 128 hexadecimal characters, good for 30 seconds) that carries
// the user's permissions and stands for the bearer token it was issued on (a login
// session or an API token). A WebSocket upgrade presents it in the query parameter
// "token"; it admits one GET whose path those permissions grant, while its issuer still
// verifies, names the same user and still grants that path too, and is then spent: a
// token of a session that ended, of an API token deleted or narrowed, opens nothing.
// The admission names the issuer's session or API token, as the issuer's own would.
// Tokens are never logged.
//
// Thread safety: every function may be called from any thread. The token store has one
// lock, held only for its map operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/session/claims.h"

namespace orvel::edge::session {
class SessionManager;
}
namespace orvel::edge::permtree {
class Tree;
}

namespace orvel::edge::middleware {

inline const Error ErrUnknownToken = Error::New("unknown token");

// Request-context values that the gate sets for later handlers of the same request.
inline constexpr std::string_view kContextUID = "uid";                  // int64_t
inline constexpr std::string_view kContextUsername = "username";        // std::string
inline constexpr std::string_view kContextPermissions = "permissions";  // std::vector<std::string>
inline constexpr std::string_view kContextBearer = "bearer";            // std::string, the token admitted

inline constexpr std::chrono::seconds kWebSocketTokenLifetime{30};
inline constexpr std::chrono::seconds kWebSocketSweepInterval{60};

// One issued one-time token.
struct WebSocketToken {
  int64_t UID = 0;
  std::string Username;
  std::chrono::steady_clock::time_point ExpiredAt{};
  std::string Token;                     // 128 lower-case hexadecimal characters
  std::vector<std::string> Permissions;  // the issuer's, when it was issued
  std::string Issuer;                    // the bearer token it was issued on; never shown
};

// The one-time WebSocket tokens of a process.
class WebSocketTokenStore {
 public:
  using Clock = std::chrono::steady_clock;
  // `now`: the clock (null: the steady clock); tests move it.
  explicit WebSocketTokenStore(std::function<Clock::time_point()> now = nullptr) : now_(std::move(now)) {}

  // Issues a token for the user; sweeps out expired tokens when the last sweep lies more
  // than 60 seconds back. Fails only when no random bytes could be read.
  [[nodiscard]] Result<WebSocketToken> Issue(int64_t uid, std::string username, std::vector<std::string> permissions,
                                             std::string issuer);

  // Spends `token` when it is known, not expired and `admits` the record; nullopt
  // otherwise, leaving the store as it was. A token admits at most one caller.
  std::optional<WebSocketToken> Take(std::string_view token, const std::function<bool(const WebSocketToken&)>& admits);

  size_t size() const;

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, WebSocketToken> tokens_;
  std::optional<Clock::time_point> last_sweep_;
};

// What a gate works with.
struct GateOptions {
  session::SessionManager* sessions = nullptr;  // null: session::GetDefSM(), when first needed
  const permtree::Tree* tree = nullptr;         // null: permtree::Instance()
  WebSocketTokenStore* tokens = nullptr;        // null: the process's store
};

// The gate over a session manager, a permission tree and a token store.
class Gate {
 public:
  using Options = GateOptions;
  explicit Gate(Options opts = {}) : opts_(opts) {}

  // Admits the request (setting the answer headers and context values) or throws.
  void Authenticate(web::Context& c) const;
  // A token for the user the gate admitted on this request; the error of the random
  // source when it fails.
  [[nodiscard]] Result<WebSocketToken> GetWebSocketToken(const web::Context& c) const;
  // The verified claims of the request's bearer token; nullopt without a token that
  // verifies.
  std::optional<session::SessionClaims> GetCurrentClaims(const web::Request& req) const;
  // The session id of the request's bearer token; "" without a token that verifies.
  std::string GetCurrentSessionID(const web::Request& req) const;

 private:
  session::SessionManager& Sessions() const;
  const permtree::Tree& Tree() const;
  WebSocketTokenStore& Tokens() const;
  void AuthenticateBearer(web::Context& c, const std::string& token) const;
  void AuthenticateWebsocket(web::Context& c) const;

  Options opts_;
};

// The process's gate: the process-wide session manager, permission tree and store.
const Gate& DefaultGate();

// The gate as a request handler (the process's gate).
web::HandlerFunc Authenticate();

// The request's bearer token: from "Authorization" ("Bearer <token>"), else from the
// scheme's login cookie; ErrUnknownToken when there is none.
[[nodiscard]] Result<std::string> GetAuthToken(const web::Request& req);

// The session id of the request's bearer token, on the process's gate.
std::string GetCurrentSessionID(const web::Request& req);
// The verified claims of the request's bearer token, on the process's gate.
std::optional<session::SessionClaims> GetCurrentClaims(const web::Request& req);

// A one-time WebSocket token for the user the process's gate admitted on this request.
[[nodiscard]] Result<WebSocketToken> GetWebSocketToken(const web::Context& c);

}  // namespace orvel::edge::middleware
