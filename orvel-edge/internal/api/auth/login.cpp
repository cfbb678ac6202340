// The login resources below /api/v1/auth: login, the front proxy's subrequest, token
// refresh, one-time WebSocket tokens and revoke.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/address.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"
#include "orvel-edge/pkg/middleware/gate.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

using server::HttpError;
namespace client = audit::client;

constexpr int kLoginCookieMaxAge = 86400;
constexpr std::string_view kSessionLimitMessage = "session creation failed: maximum session limit reached";
constexpr std::string_view kRevokeApiTokenMessage =
    "invalid token: an API token is revoked by deleting it (DELETE /api/v1/api-tokens/:tokenId)";

// What a login's password is checked against when its name is no account of the
// daemon's group. A name with a blank is no account on any system, so PAM refuses it
// after its usual work and delay, and counts no failure against anyone; the name given
// might be an account outside the group (root), whose password must not be tested here.
constexpr std::string_view kNoAccount = "no such account";
// The longest an unknown name waits to match an account's refusal.
constexpr std::chrono::seconds kMaxRefusalPad{10};

// The name a refused login tried, as the audit record keeps it: printable ASCII (any
// other byte becomes "?"), at most 64 characters.
std::string TriedAccount(std::string_view name) {
  constexpr size_t kMaxLength = 64;
  std::string out;
  for (char c : name.substr(0, kMaxLength)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return out;
}

client::Detail BadLoginDetail(std::string_view name) {
  return {{"reason", "invalid account/password"}, {"account", TriedAccount(name)}};
}

std::string NameOf(const account::User& u) { return u.Name.value_or(""); }

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// are false; anything else is no boolean.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The login body by its content type: an urlencoded form, or JSON.
Result<Auth> DecodeAuth(const web::Request& req) {
  std::string type = AsciiLower(TrimSpace(req.Header("Content-Type")));
  type = std::string(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  Auth a;
  if (type == "application/x-www-form-urlencoded") {
    std::map<std::string, std::string> first;
    for (auto& [k, v] : web::ParseQuery(req.Body())) first.emplace(std::move(k), std::move(v));
    if (auto it = first.find("name"); it != first.end()) a.Name = it->second;
    if (auto it = first.find("password"); it != first.end()) a.Password = it->second;
    if (auto it = first.find("acceptEula"); it != first.end() && !it->second.empty()) {
      auto b = ParseBool(it->second);
      if (!b) return Fail(Errorf("strconv.ParseBool: parsing {}: invalid syntax", nlohmann::json(it->second).dump()));
      a.AcceptEula = *b;
    }
    return a;
  }
  auto doc = ParseJson(req.Body());
  if (!doc) return Fail(doc.error());
  JsonRecord r(*doc, "Auth");
  r.Field("name", a.Name).Field("password", a.Password).Field("acceptEula", a.AcceptEula);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return a;
}

// A host name the cookie's Domain may name: labels of letters, digits and inner hyphens,
// not an address (a cookie for an address is bound to that host anyway).
bool IsCookieHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || validation::ParseIP(host)) return false;
  size_t label = 0;
  char prev = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (IsAsciiAlnum(c) || (c == '-' && prev != '.')) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

// The login cookie "authorization-<scheme>": nothing when the scheme makes no valid
// cookie name. A negative max_age expires it.
void SetLoginCookie(web::Response& res, std::string_view scheme, std::string_view value, int max_age,
                    std::string_view host) {
  const std::string name = "authorization-" + std::string(scheme);
  for (char c : name) {
    if (!IsHttpTokenChar(c)) return;
  }
  std::string cookie = name + "=" + web::QueryEscape(value) + "; Path=/";
  if (IsCookieHost(host)) cookie += "; Domain=" + std::string(host);
  cookie += max_age > 0 ? "; Max-Age=" + std::to_string(max_age) : std::string("; Max-Age=0");
  cookie += "; HttpOnly";
  if (scheme == "https") cookie += "; Secure";
  // The token is a bearer credential: never sent along with another site's requests.
  cookie += "; SameSite=Strict";
  res.headers.Add("Set-Cookie", std::move(cookie));
}

// An administrator's login took the seat of `ended`, the least recently used session
// of a non-administrator, when every seat was taken.
void PostEvicted(const web::Context& c, const session::Session& ended, const std::string& admin) {
  client::PostByUser(c, "AA14",
                     {{"reason", "maximum session limit reached"},
                      {"userName", ended.UserName},
                      {"takenBy", admin},
                      {"sessionMax", session::GetDefSM().GetConfiguration().MaxCount}},
                     {ended.ID});
}

// Says how many logins of clients in penalty were refused, at most once every 10 s: an
// attacker's flood is refused by the hundred a second.
void NoteRefusedInPenalty(const edgef::Logger& log) {
  static admission::TurnedAway refused(std::chrono::seconds(10));
  if (auto n = refused.Note()) log.Info("logins of clients whose logins keep failing: {} refused", *n);
}

// Tells of the penalty that a failure of `client` put in force, when it did.
void NotePenalty(const edgef::Logger& log, std::optional<std::chrono::steady_clock::duration> penalty,
                 const std::string& client) {
  if (penalty) {
    log.Warn("logins of {} refused for {} s: its logins keep failing", client,
             std::chrono::ceil<std::chrono::seconds>(*penalty).count());
  }
}

}  // namespace

void Service::RegisterAuthRoutes(web::Router& r) {
  auto g = r.Group(kAuthPath);
  g.GET("", [this](web::Context& c) { GetAuth(c); });
  // nginx's subrequest asks with HEAD: an answer without a body lets nginx keep the
  // connection for the next subrequest.
  g.HEAD("", [this](web::Context& c) { GetAuth(c); });
  g.POST("", [this](web::Context& c) { PostAuth(c); });
  g.PUT("/refresh", [this](web::Context& c) { GetAuthRefreshToken(c); });
  g.GET("/websocket-token", middleware::Authenticate(), [this](web::Context& c) { GetWebSocketToken(c); });
  g.PUT("/revoke", [this](web::Context& c) { RevokeAuthToken(c); });
}

void Service::GetAuth(web::Context& c) {
  middleware::DefaultGate().Authenticate(c);
  c.res.Json(200, {{"data", "ok"}});
}

void RefuseBusy(web::Response& res, std::string_view message) {
  res.headers.Set("Retry-After", std::to_string(kBusyRetryAfterSeconds));
  res.headers.Set("Connection", "close");
  throw HttpError(503, std::string(message));
}

void Service::PostAuth(web::Context& c) {
  // Before anything else: a client whose logins keep failing takes no login place, no
  // password check and nobody's turn. Held to the answer (on probation, one at a time).
  const std::string client = server::SourceClient(c.req);
  auto attempt = login_failures_.Begin(client);
  if (!attempt) {
    NoteRefusedInPenalty(log_);
    c.res.headers.Set("Retry-After", std::to_string(attempt.error().count()));
    throw HttpError(429, std::string(kLoginFailuresMessage));
  }
  // A refusal for want of room counts as a failure of the client: one that keeps the
  // logins or the password checks full meets its penalty as one that keeps failing does.
  auto refuse_busy = [&](std::string_view message) {
    NotePenalty(log_, attempt->Failed(), client);
    RefuseBusy(c.res, message);
  };
  // A client whose logins failed lately gives way to those whose did not, in the line
  // of the logins and in that of the password checks.
  const bool gives_way = attempt->FailedLately();
  // Held to the answer: the password check, PAM's delay after a refusal and the audit
  // records all count.
  std::optional<admission::FairTurnstile::Pass> in_progress =
      logins_.Enter(client, admission::FairTurnstile::Clock::now() + kLoginWait, c.req.ctx.Token(),
                    gives_way ? admission::FairTurnstile::Line::kGivesWay : admission::FairTurnstile::Line::kBounded);
  if (!in_progress) refuse_busy(kLoginsBusyMessage);
  // The account tools a login runs are no account's yet: they take the logins' places,
  // which no crowd of accounts' device reads can fill.
  cmdutils::ToolClientScope as_login(cmdutils::kLoginsClient);
  auto body = DecodeAuth(c.req);
  if (!body) throw server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  const std::string origin = server::GetUserOrigin(c.req);
  const edgef::Authentication& profile = edgef::defaultProfile().authentication;
  const std::string fail_message = audit::models::FormatMessage(profile.failMessage, {});
  auto refuse = [&](bool post) {
    log_.Info("incorrent login information");
    if (post) client::PostByUser(c, "AA09", BadLoginDetail(body->Name));
    throw HttpError(401, fail_message);
  };

  // The password is checked first, by name, and a name that is no account of the group
  // is checked as kNoAccount: a refused login costs the same work (PAM's check and
  // failure delay, the lock-out look-up) whether or not the name exists. The account is
  // mirrored and read once the password is right.
  account::User tried;
  const bool exists = accountMgr_.IsUserExist(body->Name);
  tried.Name = exists ? body->Name : std::string(kNoAccount);
  const auto checked_from = std::chrono::steady_clock::now();
  const account::AuthResult checked =
      accountMgr_.DoAuth(tried, body->Password, {.key = client, .gives_way = gives_way});
  // Known names and unknown ones wait in the same line for the same limit.
  if (checked == account::AuthResult::kBusy) refuse_busy(kPasswordChecksBusyMessage);
  if (checked != account::AuthResult::kAccepted) {
    // Counted for the client alike whether or not the name exists, before the answer:
    // its next login may already meet the penalty.
    NotePenalty(log_, attempt->Failed(), client);
    // PAM's check of an account's password costs more than its refusal of an unknown
    // name: an unknown name takes at least as long as the last refused account did.
    const auto spent = std::chrono::steady_clock::now() - checked_from;
    if (exists) {
      log_.Info("login failed due to authentication failure");
      account_refusal_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
    } else {
      log_.Info("incorrent login information");
      const std::chrono::nanoseconds account_refusal(account_refusal_ns_.load());
      if (spent < account_refusal) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(account_refusal - spent, kMaxRefusalPad));
      }
    }
    client::PostByUser(c, "AA09", BadLoginDetail(body->Name));
    if (accountMgr_.IsLock(tried) && exists) (void)client::Post("AA10", {body->Name});
    throw HttpError(401, fail_message);
  }
  if (profile.database == "os" && !accountMgr_.SyncPlatformUser(body->Name)) refuse(true);
  auto user = accountMgr_.GetUserByName(body->Name);
  if (!user) refuse(false);
  const std::string name = NameOf(*user);

  // The password-change markers follow the OS and the policy; saved only when changed.
  bool changed = false;
  auto expired = accountMgr_.IsPasswordExpired(*user);
  if (expired && !*expired && RemoveFlag(*user, account::kFlagPasswordMustChange)) {
    user->ChangedPasswordAt = sqlite::Now();
    changed = true;
  } else if (expired && *expired) {
    // PAM admits a right password that is due for change; until it is changed the
    // account gets only the routes open to all (mirroring does not refresh the flag).
    changed |= AddFlag(*user, account::kFlagPasswordMustChange);
  }
  if (user->ChangedPasswordAt) {
    const auto last_change =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(user->ChangedPasswordAt->instant);
    changed |= pwPolicyMgr_.Remind(last_change) ? AddFlag(*user, account::kFlagPasswordChangeRemind)
                                                : RemoveFlag(*user, account::kFlagPasswordChangeRemind);
  }
  if (changed) {
    // A failure to save leaves the markers as they were; the login goes on.
    (void)accountMgr_.ModifyUser(
        user->ID,
        [&](account::User& stored) {
          stored.Flag = user->Flag;
          stored.ChangedPasswordAt = user->ChangedPasswordAt;
          return Status{};
        },
        /*flag=*/false);
  }

  session::SessionManager& sm = session::GetDefSM();
  std::optional<session::Session> evicted;
  auto token = sm.CreateSession(user->ID, name, TokenPermissions(*user), origin, user->HoldsAdminRole(), &evicted);
  if (!token) {
    client::PostByUser(c, "PH06", {{"sessionMax", sm.GetConfiguration().MaxCount}});
    throw HttpError(403, std::string(kSessionLimitMessage));
  }
  if (evicted) PostEvicted(c, *evicted, name);
  if (const std::string host = c.req.Header("X-Host"); !host.empty()) {
    SetLoginCookie(c.res, c.req.Header("X-Scheme"), "Bearer " + *token, kLoginCookieMaxAge, host);
  }
  client::PostByUser(c, "AA08", client::Detail(), {name});
  c.res.Json(200, {{"data", {{"token", *token}, {"user", AnsweredUser(*user)}}}});
}

void Service::GetAuthRefreshToken(web::Context& c) {
  const std::string origin = server::GetUserOrigin(c.req);
  auto token = middleware::GetAuthToken(c.req);
  if (!token) throw HttpError(401, token.error().message());
  if (token->empty()) throw HttpError(400, "invalid token");
  session::SessionManager& sm = session::GetDefSM();
  auto claims = sm.Token2Claims(*token);
  if (!claims) {
    if (claims.error().Is(session::ErrTokenExpired)) throw HttpError(401, "expired");
    throw HttpError(401, claims.error().message());
  }
  // An API token belongs to no session: there is nothing to refresh.
  if (claims->SessionID.empty()) throw HttpError(400, "invalid token");
  // The account follows the OS first: a mirroring that finds it gone or demoted ends
  // this session with the others, and no fresh token is made for it.
  if (edgef::defaultProfile().authentication.database == "os") {
    (void)accountMgr_.SyncPlatformUserByID(claims->UserID);
    if (!sm.GetSessionByToken(*token)) throw HttpError(401, "expired");
  }
  // Nor for an account the OS no longer lets log in (locked, expired): its sessions end.
  if (!accountMgr_.MayLogIn(claims->UserID)) {
    (void)sm.RevokeSessionByUser(claims->UserID);
    throw HttpError(401, "expired");
  }
  auto user = accountMgr_.GetUserByID(claims->UserID);
  if (!user) throw HttpError(500, "incorrect user");
  sm.RevokeToken(*token);
  const std::string name = NameOf(*user);
  std::optional<session::Session> evicted;
  auto fresh = sm.CreateSession(user->ID, name, TokenPermissions(*user), origin, user->HoldsAdminRole(), &evicted);
  if (!fresh) throw HttpError(403, std::string(kSessionLimitMessage));
  if (evicted) PostEvicted(c, *evicted, name);
  client::PostByUser(c, "AA12", client::Detail(), {name});
  c.res.Json(200, {{"data", {{"token", *fresh}}}});
}

void Service::GetWebSocketToken(web::Context& c) {
  middleware::DefaultGate().Authenticate(c);
  auto token = middleware::GetWebSocketToken(c);
  if (!token) throw HttpError(401, "unknown");
  c.res.Json(200, {{"data", {{"token", token->Token}}}});
}

void Service::RevokeAuthToken(web::Context& c) {
  std::string name;
  if (auto token = middleware::GetAuthToken(c.req); token && !token->empty()) {
    session::SessionManager& sm = session::GetDefSM();
    // An API token has no session to end here: it ends when its record is deleted, and
    // answering "ok" would tell its holder it is dead while it still works.
    if (auto claims = sm.Token2Claims(*token); claims && claims->IsApiToken()) {
      throw HttpError(400, std::string(kRevokeApiTokenMessage));
    }
    if (auto s = sm.GetSessionByToken(*token)) name = s->UserName;
    sm.RevokeToken(*token);
  }
  if (const std::string host = c.req.Header("X-Host"); !host.empty()) {
    c.res.headers.Add("Set-Cookie", "authorization=; Path=/; Max-Age=1");
    // The cookie that login set: without this the browser keeps sending the dead token.
    SetLoginCookie(c.res, c.req.Header("X-Scheme"), "", -1, host);
  }
  client::PostByUser(c, "AA13", client::Detail(), {name});
  c.res.Json(200, {{"data", "ok"}});
}

}  // namespace orvel::edge::api::auth
