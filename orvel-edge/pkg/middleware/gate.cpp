/*
 * Decides whether nginx may forward a request, and under whose name. Authenticate lets OPTIONS
 * pass, sends a WebSocket upgrade to the one-time token path, and puts other requests through the
 * size rule, token extraction, claims and permission check. A refusal is a thrown HttpError,
 * raised before any answer header or context value is set. GetWebSocketToken reads the context
 * values that the bearer path leaves behind, so it has to run after Authenticate on the same
 * context. The token store is the state shared between requests: Issue fills it and Take spends
 * from it.
 */
#include "orvel-edge/pkg/middleware/gate.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/permtree/permtree.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/pkg/middleware/original_uri.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::middleware {
namespace {

using server::HttpError;

// Random bytes behind one token, and also the size of RandomHex's buffer, so no caller may ask for
// more. 64 bytes become 128 hexadecimal characters.
constexpr size_t kTokenBytes = 64;

// A whole decimal number in 64 bits, with an optional sign; nothing else around it.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed here: "+11" gives 11. A sign
  // after it is refused, or "+-5" would read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses empty text, a number beyond 64 bits, and trailing characters: for "12ab" parsing stops
  // at the "a", short of the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The size rule of uploads: the declared length may not exceed the front end's limit.
void CheckContentLength(const web::Request& req) {
  const std::string limit_text = req.Header("X-Auth-Content-Length");
  if (limit_text.empty()) return;
  // Stays 0 when no length is declared, which the comparison below takes as nothing to check.
  int64_t length = 0;
  if (req.headers.Has("Content-Length")) {
    auto v = ParseInt64(req.Header("Content-Length"));
    if (!v) throw HttpError(400, "invalid content length");
    length = *v;
  }
  auto limit = ParseInt64(limit_text);
  if (!limit) throw HttpError(400, "invalid auth content length");
  // Zero on either side switches the rule off. With a limit of 16, a length of 16 passes and 17 is
  // refused.
  if (length != 0 && *limit != 0 && length > *limit) throw HttpError(413, "content is too large");
}

// The value after the first blank of `s` ("Bearer <token>"), when there is one.
std::optional<std::string_view> AfterFirstBlank(std::string_view s) {
  const size_t blank = s.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // The result points into `s`, so callers copy it while `s` is alive. A blank at the very end
  // gives an empty view.
  return s.substr(blank + 1);
}

// Draws `bytes` random bytes, at most kTokenBytes, and spells them in hexadecimal. On an error it
// sets `failure` and returns an empty string, so the caller must test `failure` before using the
// result.
std::string RandomHex(size_t bytes, Status& failure) {
  unsigned char buf[kTokenBytes];
  size_t got = 0;
  while (got < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got` until the buffer holds enough.
    ssize_t n = ::getrandom(buf + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = Fail(Errorf("read random bytes: {}", ErrnoText(errno)));
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 0xf];
  }
  return out;
}

// Names to nginx what the request was admitted with: the login session, or the API
// token's record. A live stream that the request opens lives only as long as that.
void NameAdmission(web::Response& res, const session::SessionClaims& claims) {
  if (claims.IsApiToken()) {
    res.headers.Set(std::string(server::kApiTokenIDHeader), claims.ID);
  } else if (!claims.SessionID.empty()) {
    res.headers.Set(std::string(server::kSessionIDHeader), claims.SessionID);
  }
}

// Null both when the key is missing and when the stored type is not exactly T, so T must be the
// type that AuthenticateBearer stored under that key.
template <class T>
const T* ContextValue(const web::Context& c, std::string_view key) {
  const std::any* v = c.Get(std::string(key));
  return v == nullptr ? nullptr : std::any_cast<T>(v);
}

}  // namespace

// ---- the token store ----------------------------------------------------------------

Result<WebSocketToken> WebSocketTokenStore::Issue(int64_t uid, std::string username,
                                                  std::vector<std::string> permissions, std::string issuer) {
  // The random bytes are drawn before the lock is taken, so a wait for them holds up no other user
  // of the store.
  Status failure;
  std::string token = RandomHex(kTokenBytes, failure);
  if (!failure) return Fail(failure.error());
  const Clock::time_point now = Now();
  WebSocketToken rec{.UID = uid,
                     .Username = std::move(username),
                     .ExpiredAt = now + kWebSocketTokenLifetime,
                     .Token = std::move(token),
                     .Permissions = std::move(permissions),
                     .Issuer = std::move(issuer)};

  std::lock_guard lock(mu_);
  tokens_[rec.Token] = rec;
  // The first issue sweeps, having no earlier sweep to compare with. After a sweep at second 0, an
  // issue at 59 leaves the map alone and one at 61 sweeps. Expired tokens still stored in between
  // are refused by Take.
  if (!last_sweep_ || *last_sweep_ < now - kWebSocketSweepInterval) {
    std::erase_if(tokens_, [&](const auto& kv) { return kv.second.ExpiredAt < now; });
    last_sweep_ = now;
  }
  return rec;
}

std::optional<WebSocketToken> WebSocketTokenStore::Take(std::string_view token,
                                                        const std::function<bool(const WebSocketToken&)>& admits) {
  const std::string key(token);
  WebSocketToken rec;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(key);
    // A token is good up to, but not including, its expiry: at exactly 30 seconds it is refused.
    if (it == tokens_.end() || Now() >= it->second.ExpiredAt) return std::nullopt;
    // Copied because another thread may erase the entry once the lock is released.
    rec = it->second;
  }
  // The permission check runs outside the lock; the token is spent only afterwards, and
  // only when no other request spent it meanwhile.
  if (!admits(rec)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = tokens_.find(key);
  // Two requests may both have passed `admits`; the first to get here erases the entry and the
  // second finds none. The expiry is tested again because time passed during the check.
  if (it == tokens_.end() || Now() >= it->second.ExpiredAt) return std::nullopt;
  tokens_.erase(it);
  return rec;
}

size_t WebSocketTokenStore::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

// ---- token extraction -----------------------------------------------------------------

Result<std::string> GetAuthToken(const web::Request& req) {
  // A header without a blank after trimming, such as "Bearer" alone, does not end the search: the
  // cookie is tried next.
  const std::string header = req.Header("Authorization");
  if (header.size() >= 6 && header.starts_with("Bearer")) {
    if (auto token = AfterFirstBlank(TrimSpace(header))) return std::string(*token);
  }
  // Any scheme other than exactly "https", a missing one included, selects the http cookie.
  const std::string cookie_name = req.Header("X-Scheme") == "https" ? "authorization-https" : "authorization-http";
  if (auto raw = req.Cookie(cookie_name)) {
    // Unescaping turns both "Bearer%20x" and "Bearer+x" into "Bearer x". A value that does not
    // decode counts as empty and ends in ErrUnknownToken.
    auto decoded = web::QueryUnescape(*raw);
    const std::string_view value = decoded ? TrimSpace(*decoded) : std::string_view();
    if (value.size() > 6 && value.starts_with("Bearer ")) {
      if (auto token = AfterFirstBlank(value)) return std::string(*token);
    }
  }
  return Fail(ErrUnknownToken);
}

// ---- the gate ---------------------------------------------------------------------------

session::SessionManager& Gate::Sessions() const {
  return opts_.sessions != nullptr ? *opts_.sessions : session::GetDefSM();
}

const permtree::Tree& Gate::Tree() const { return opts_.tree != nullptr ? *opts_.tree : permtree::Instance(); }

WebSocketTokenStore& Gate::Tokens() const {
  // Never deleted, so it stays usable for threads still running while the process destroys its
  // statics.
  static WebSocketTokenStore* const process_store = new WebSocketTokenStore();
  return opts_.tokens != nullptr ? *opts_.tokens : *process_store;
}

void Gate::Authenticate(web::Context& c) const {
  const web::Request& req = c.req;
  // Compared exactly, so "options" goes on to the checks. An OPTIONS request is admitted without
  // naming a user.
  if (req.Header("X-Real-Method") == "OPTIONS") return;
  if (!req.Header("Sec-WebSocket-Version").empty()) {
    AuthenticateWebsocket(c);
    return;
  }
  // Comes before the token is looked for, so an oversized request gets 413 even without
  // credentials.
  CheckContentLength(req);
  auto token = GetAuthToken(req);
  if (!token) throw HttpError(401, token.error().message());
  AuthenticateBearer(c, *token);
}

void Gate::AuthenticateBearer(web::Context& c, const std::string& token) const {
  auto claims = Sessions().Token2Claims(token);
  if (!claims) throw HttpError(401, "expired");
  if (claims->UserID < 0) throw HttpError(401, "invalid user");

  auto path = NormalizeRequestPath(c.req.Header("X-Original-URI"));
  if (!path || !Tree().CheckPermissionUrl(c.req.Header("X-Real-Method"), *path, claims->Permissions)) {
    throw HttpError(403, "forbidden");
  }

  // Clears the bit that marks an API token's user id, leaving the owner's id to be named.
  const int64_t uid = claims->UserID & ~session::kApiTokenUserBit;
  c.Set(std::string(kContextUID), uid);
  c.Set(std::string(kContextUsername), claims->Name);
  c.Set(std::string(kContextPermissions), claims->Permissions);
  // Kept so that a WebSocket token issued later in this request can be tied to the bearer token it
  // came from.
  c.Set(std::string(kContextBearer), token);
  c.res.headers.Set("X-Auth-Uid", std::to_string(uid));
  c.res.headers.Set("X-Auth-Username", claims->Name);
  NameAdmission(c.res, *claims);
}

void Gate::AuthenticateWebsocket(web::Context& c) const {
  const std::string uri = c.req.Header("X-Original-URI");
  auto path = NormalizeRequestPath(uri);
  if (!path) throw HttpError(401, "unknown token");
  std::string token;
  // The first "token" parameter counts. Without one the lookup uses an empty string, which matches
  // no issued token.
  for (auto& [k, v] : web::ParseQuery(RawQuery(uri))) {
    if (k == "token") {
      token = std::move(v);
      break;
    }
  }
  // The token stands for its issuer: it opens only a GET that the issuer may make, and
  // only while the issuer does: its session lives (or its API token is held), it names
  // the same user, and it still grants the path.
  const bool get = c.req.Header("X-Real-Method") == "GET";
  std::optional<session::SessionClaims> admitted_by;
  auto rec = Tokens().Take(token, [&](const WebSocketToken& t) {
    // Both permission sets must grant the path: the one copied at issue and the issuer's present
    // one. A permission lost since then closes the path, and one gained since then does not open
    // it.
    if (!get || !Tree().CheckPermissionUrl("GET", *path, t.Permissions)) return false;
    auto issuer = Sessions().Token2Claims(t.Issuer);
    if (!issuer || (issuer->UserID & ~session::kApiTokenUserBit) != t.UID ||
        !Tree().CheckPermissionUrl("GET", *path, issuer->Permissions)) {
      return false;
    }
    admitted_by = std::move(*issuer);
    return true;
  });
  // `admitted_by` may be set although Take returned nothing, when another request spent the token
  // first; `rec` decides.
  if (!rec || !admitted_by) throw HttpError(401, "unknown token");
  c.res.headers.Set("X-Auth-Uid", std::to_string(rec->UID));
  c.res.headers.Set("X-Auth-Username", rec->Username);
  // What the upgrade opens lives as long as the issuer: its session or its API token.
  NameAdmission(c.res, *admitted_by);
}

// Values missing from the context become 0 or empty, so the bearer path must have admitted this
// context first.
Result<WebSocketToken> Gate::GetWebSocketToken(const web::Context& c) const {
  const auto* uid = ContextValue<int64_t>(c, kContextUID);
  const auto* name = ContextValue<std::string>(c, kContextUsername);
  const auto* perms = ContextValue<std::vector<std::string>>(c, kContextPermissions);
  const auto* bearer = ContextValue<std::string>(c, kContextBearer);
  return Tokens().Issue(uid != nullptr ? *uid : 0, name != nullptr ? *name : std::string(),
                        perms != nullptr ? *perms : std::vector<std::string>(),
                        bearer != nullptr ? *bearer : std::string());
}

// Verifies the token but checks no path or permission, and returns UserID without clearing the API
// token bit.
std::optional<session::SessionClaims> Gate::GetCurrentClaims(const web::Request& req) const {
  auto token = GetAuthToken(req);
  if (!token) return std::nullopt;
  auto claims = Sessions().Token2Claims(*token);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

std::string Gate::GetCurrentSessionID(const web::Request& req) const {
  auto claims = GetCurrentClaims(req);
  return claims ? claims->SessionID : "";
}

const Gate& DefaultGate() {
  // Built on first use with null options, so its accessors fall back to the process-wide objects.
  static const Gate gate;
  return gate;
}

web::HandlerFunc Authenticate() {
  return [](web::Context& c) { DefaultGate().Authenticate(c); };
}

std::string GetCurrentSessionID(const web::Request& req) { return DefaultGate().GetCurrentSessionID(req); }

std::optional<session::SessionClaims> GetCurrentClaims(const web::Request& req) {
  return DefaultGate().GetCurrentClaims(req);
}

Result<WebSocketToken> GetWebSocketToken(const web::Context& c) { return DefaultGate().GetWebSocketToken(c); }

}  // namespace orvel::edge::middleware
