// The authentication service: the component "auth" of boot phase "supports". It
// publishes the identity and access resources: login, token refresh and revoke, the
// front proxy's authentication subrequest and one-time WebSocket tokens (login.cpp),
// and the session, API-token, role (with permission, lock-out and password-policy) and
// user resources (a file each). Its construction fills the permission tree from the
// account database's permissions and the profile's bypass URLs, once.
//
//   phases.push_back(MakePhase("supports", {Slot("auth", api::auth::New), ...}));
//
// Routes, below "/api/v1":
//   GET  /auth                  the gate on nginx's subrequest -> {"data": "ok"}
//   POST /auth                  login {"name", "password"} -> {"data": {"token", "user"}}
//   PUT  /auth/refresh          a new token for the bearer's -> {"data": {"token"}}
//   GET  /auth/websocket-token  a one-time WebSocket token -> {"data": {"token"}}
//   PUT  /auth/revoke           ends the bearer's session -> {"data": "ok"}
//   /sessions, /sessions/:id, /sessions/configuration                 (sessions.cpp)
//   /api-tokens, /api-tokens/:tokenId                                  (api_tokens.cpp)
//   /permissions, /auth-lock, /roles, /roles/:id, /password-policy     (roles.cpp)
//   /users, /users/:id, /users/:id/password                            (users.cpp)
// Who may call which route is the gate's permission tree's decision (nginx asks it
// first); the handlers add the rules about the administrator role and one's own account.
//
// A login whose password must be changed gets a token that holds only the marker
// permission kPasswordMustChangePermission: it opens the routes open to every user (the
// profile's bypass URLs: the token routes, the user's own record and password change)
// and nothing else. That session alone may set the new password without the old one.
//
// A request made with an API token acts with at most that token's permissions, also
// inside the routes they open: it may create, change or delete a token, a role or an
// account's roles only where the token's permissions cover every permission involved
// (RequireTokenCovers; 403 otherwise). Rights taken from an account (its roles, a role's
// permissions, a role) end at once: its sessions that carry a lost permission end
// (EndSessionsBeyondRights), as a password change ends them all. So do rights the OS
// takes: the service watches what the OS account back-end reads (the account files in
// /etc and sudo's rule directory) and the account store mirrors the accounts after
// every change, and when the passing of time refuses an account's logins; a mirroring
// that finds an account gone, no longer an administrator, refused by the OS (locked,
// expired), renamed or moved to another uid ends its sessions beyond what is left (all
// of them for a refused, renamed or moved one; API tokens follow their owner's record
// at each use, and a renamed or moved account holds none issued before). A
// refresh is refused to an account that can no longer log in. While the watch runs,
// reading an account runs no account tool unless something changed.
//
// Handlers run on the server's request threads; the service adds no lock of its own
// (the account store, the session manager and the permission tree guard themselves).
// Changes of one account (its roles, password, API tokens) are read, changed and saved
// as one step of the account store (AccountDb::ModifyUser). Constructing the first
// service also installs the acting user's name lookup (server::SetUserNameLookup) over
// the account store, the rank of an account (server::SetAccountRankLookup: an
// administrator, an operator whose roles hold a read-write permission, or a reader), and
// the judge of live streams (server::SetStreamBindingCheck): a stream ends with the
// session or API token that opened it (StreamStillAdmitted).
// Start and Stop are called by the bootstrap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/internal/permtree/permtree.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/account/account_db.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/pwpolicy/pwpolicy.h"

namespace orvel::edge::web {
class Context;
class Request;
class Response;
class Router;
}  // namespace orvel::edge::web
namespace orvel::edge::server {
struct StreamBinding;
}  // namespace orvel::edge::server
namespace orvel::edge::session {
class SessionManager;
}  // namespace orvel::edge::session

namespace orvel::edge::api::auth {

inline constexpr std::string_view kAuthPath = "/api/v1/auth";

// The one permission of a login whose password must be changed. No permission record
// may carry this id (the tree loader skips one that does), so only the rules open to
// every holder ("*") grant it anything.
inline constexpr std::string_view kPasswordMustChangePermission = "[passwordMustChange]";

// The permission an API token needs to change its owner's password.
inline constexpr std::string_view kAccountsPermission = "ACCOUNT_RW";

// The refusal of a change that reaches beyond the permissions of the API token it is
// made with (403).
inline constexpr std::string_view kBeyondTokenMessage = "the API token's permissions do not cover this change";

// The answer (503) to a login or password change whose password check found the line
// of checks full, or no free slot within the waiting limit (osi/account/linux_pam.h):
// the device is busy checking others' passwords.
inline constexpr std::string_view kPasswordChecksBusyMessage = "too many password checks at once, try again later";

// Logins in progress at once, from the body's decoding to the answer: the password checks
// that may run and wait (osi/account/linux_pam.h), and as many again spending PAM's delay
// after a refusal, or the time that an unknown name's refusal is padded to. One client
// (server::SourceClient: the client address, else the local process) holds at most
// kLoginsOfOneClient of them, so that it takes a few addresses to fill them, and those
// addresses' failures soon stop them (below). While they are all taken, a login of a
// client below its share waits its turn in a line of kLoginsWaiting (kLoginsWaitingOfOneClient
// of one client) for at most kLoginWait: a freed place goes to the first in line whose
// client holds less than its share, so that the addresses that fill the places cannot
// keep another address's login out, which gets the next place that ends (each ends
// within PAM's delay). A client whose logins failed lately (below) gives way to those
// whose did not: a login of a client without recent failures that finds the line full
// takes the place of the newest waiter of a failing client (answered 503 at once), and
// a freed place goes to it before them; the password checks' line does the same. So
// keeping a login out takes a stream of addresses that never failed, each good for a
// few attempts. Each login holds one of the server's connections and its worker,
// so a crowd of logins never holds more than these two numbers together, and the
// authorisation subrequests and every other route keep the rest. A login of a client
// that holds its share, or beyond the line, or past its wait, is answered 503
// kLoginsBusyMessage.
inline constexpr size_t kLoginsAtOnce = 16;
inline constexpr size_t kLoginsOfOneClient = 4;
inline constexpr size_t kLoginsWaiting = 16;
inline constexpr size_t kLoginsWaitingOfOneClient = 2;
inline constexpr std::chrono::seconds kLoginWait{5};
inline constexpr std::string_view kLoginsBusyMessage = "too many logins at once, try again later";

// A client whose logins keep failing (a wrong password and an unknown name alike):
// after kLoginFailuresBeforePenalty failures without kLoginFailuresQuiet between them, its
// logins are refused at once for kFirstLoginPenalty, and each further failure doubles
// that, up to kLongestLoginPenalty; until it has been quiet for kLoginFailuresQuiet it
// then makes one login at a time (admission::FailurePenalty). The refusal comes first,
// before a login place, the body or any check: 429 kLoginFailuresMessage with
// Retry-After saying when. A login answered 503 for want of a login place or a password
// check counts as a failure too, so that a client that keeps them full meets the
// penalty as soon as one whose logins are checked. A right password clears nothing: a client that holds one
// account's password (a viewer's, say) could otherwise log in between guesses at
// another and guess on at full pace. At most kLoginFailureClients clients are
// remembered; beyond them the one that failed longest ago is forgotten, which gives it
// no more than a new address has.
inline constexpr size_t kLoginFailuresBeforePenalty = 5;
inline constexpr std::chrono::seconds kFirstLoginPenalty{2};
inline constexpr std::chrono::minutes kLongestLoginPenalty{5};
inline constexpr std::chrono::minutes kLoginFailuresQuiet{15};
inline constexpr size_t kLoginFailureClients = 4096;
inline constexpr std::string_view kLoginFailuresMessage = "too many failed logins from this address, try again later";

// When a login or password change that met a busy device may come again (Retry-After):
// a check takes well under a second, PAM's delay about two.
inline constexpr int kBusyRetryAfterSeconds = 2;

// A password change of one account: one at a time, and kPasswordChangesInARow in a row,
// then one every kPasswordChangeEvery. Each attempt costs a memory-hard password check
// from the few the device runs at once for everyone's logins: a person needs a few
// attempts (a mistyped old password, a new one the policy refuses), never a stream of
// them. Beyond that: 429 kPasswordChangesMessage with Retry-After.
inline constexpr size_t kPasswordChangesInARow = 5;
inline constexpr std::chrono::seconds kPasswordChangeEvery{12};
inline constexpr std::string_view kPasswordChangesMessage =
    "too many password changes of this account, try again later";

// The login body.
struct Auth {
  std::string Name;         // "name"
  std::string Password;     // "password"
  bool AcceptEula = false;  // "acceptEula"; accepted, read by nothing
};

class Service final : public core::Service {
 public:
  // The process's account store and password policy (made once per process); the
  // permission tree is filled from them and the profile.
  explicit Service(core::Bootstrap& root);

  // Starts the account files' watch, registers the routes, stores the session
  // configuration again (validated) between the /api/v1/auth and the /api/v1/sessions
  // routes, then the validator's rules.
  [[nodiscard]] Status Start() override;
  // Stops the account files' watch and the session manager's idle checks.
  [[nodiscard]] Status Stop() override;

  // The validator of request records, with the rules "username", "rolename" and
  // "password" once started.
  const validation::Validator& validator() const { return validator_; }

  // For tests: the logins in progress and their line.
  const admission::FairTurnstile& LoginsForTesting() const { return logins_; }

  // ---- login.cpp ----
  void GetAuth(web::Context& c);
  void PostAuth(web::Context& c);
  void GetAuthRefreshToken(web::Context& c);
  void GetWebSocketToken(web::Context& c);
  void RevokeAuthToken(web::Context& c);

  // ---- sessions.cpp ----
  void GetUserSessions(web::Context& c);
  void GetSession(web::Context& c);
  void DeleteSession(web::Context& c);
  void DeleteSessions(web::Context& c);
  void GetSessionConfiguration(web::Context& c);
  void PutSessionConfiguration(web::Context& c);

  // ---- api_tokens.cpp ----
  void GetApiToken(web::Context& c);
  void GetApiTokenById(web::Context& c);
  void PostApiToken(web::Context& c);
  void DeleteApiTokenById(web::Context& c);

  // ---- roles.cpp ----
  void GetPermissions(web::Context& c);
  void GetAuthLock(web::Context& c);
  void GetPolicy(web::Context& c);
  void GetRoles(web::Context& c);
  void PostRole(web::Context& c);
  void GetRoleByID(web::Context& c);
  void PutRoleByID(web::Context& c);
  void DeleteRoleByID(web::Context& c);

  // ---- users.cpp ----
  void GetUsers(web::Context& c);
  void GetUserByID(web::Context& c);
  void PostUser(web::Context& c);
  void PutUserByID(web::Context& c);
  void PutUserPassword(web::Context& c);
  void DeleteUserByID(web::Context& c);

 private:
  void RegisterAuthRoutes(web::Router& r);
  void RegisterSessionRoutes(web::Router& r);
  void RegisterApiTokenRoutes(web::Router& r);
  void RegisterRoleRoutes(web::Router& r);  // permissions, auth-lock and roles
  void RegisterUserRoutes(web::Router& r);
  void RegisterPolicyRoutes(web::Router& r);

  // The acting user's account, mirrored afresh, when it holds the administrator role
  // (401 "invalid user" / 400 otherwise).
  account::User getAuthenticatedAdminUser(web::Context& c);
  // A role body, decoded and checked with the validator (400 otherwise).
  account::Role ReadCheckedRole(const web::Request& req);
  // Whether a role with id `role_id` may hold `permissions`: admin-only ones only role 1.
  bool AdminOnlyAllowed(int64_t role_id, const std::vector<std::string>& permissions);
  // Mirrors and reads the account `id` and answers it (404 "user not found").
  void AnswerUser(web::Context& c, int64_t id);
  // The permission ids the roles with these ids hold (ids of no role add nothing).
  std::vector<std::string> PermissionsOfRoles(const std::vector<account::Role>& roles);
  // Refuses (403) a request made with an API token whose permissions do not cover each
  // of `permissions`; nothing for a request made otherwise.
  void RequireTokenCovers(const web::Context& c, const std::vector<std::string>& permissions);
  [[nodiscard]] Status RegisterValidatorRules();
  // Mirrors the OS accounts whenever the account files change (two threads of its own).
  void WatchAccountFiles();

  // The account store's asks for a complete mirroring, and the watch's own. Shared with
  // the store's callback, which may outlive the service.
  struct MirrorRequests {
    std::mutex mu;
    std::condition_variable_any cv;
    bool due = false;  // guarded by mu
    void Ask();
  };

  core::Bootstrap& root_;
  edgef::Logger log_{"auth"};
  account::AccountDb& accountMgr_;
  pwpolicy::PasswordPolicy& pwPolicyMgr_;
  validation::Validator validator_;
  // How long PAM took to refuse the last wrong password of an account (login.cpp).
  std::atomic<int64_t> account_refusal_ns_{0};
  // The logins in progress and the failing clients' penalties (login.cpp), and each
  // account's password changes (users.cpp).
  admission::FairTurnstile logins_{{.slots = kLoginsAtOnce,
                                     .max_waiting = kLoginsWaiting,
                                     .share = kLoginsOfOneClient,
                                     .share_waiting = kLoginsWaitingOfOneClient,
                                     .wait_at_share = false}};
  admission::FailurePenalty login_failures_{{.failures = kLoginFailuresBeforePenalty,
                                             .first = kFirstLoginPenalty,
                                             .longest = kLongestLoginPenalty,
                                             .quiet = kLoginFailuresQuiet,
                                             .max_keys = kLoginFailureClients}};
  admission::AttemptLimit password_changes_{kPasswordChangesInARow, kPasswordChangeEvery};

  // The account files' watch: the watcher notes a change in mirror_requests_, the
  // mirror thread runs the mirroring. Declared last: stopped and joined first.
  std::shared_ptr<MirrorRequests> mirror_requests_ = std::make_shared<MirrorRequests>();
  std::jthread mirror_;
  std::jthread watcher_;
};

// The component.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

// ---- steps shared by the identity resources ----

// Ends a request that the device is too busy for: 503 `message` with Retry-After
// kBusyRetryAfterSeconds. The connection closes after it, so that a client that comes
// straight back queues for a connection behind those that waited, rather than keep one.
[[noreturn]] void RefuseBusy(web::Response& res, std::string_view message);

// Adds `marker` to the account's flag when absent; false when the flag already held it.
bool AddFlag(account::User& user, std::string_view marker);
// Removes every occurrence of `marker`; false when there was none.
bool RemoveFlag(account::User& user, std::string_view marker);

// The permission ids a token of this account carries: each id its roles hold, once; only
// kPasswordMustChangePermission while its password must be changed.
std::vector<std::string> TokenPermissions(const account::User& user);

// The permissions of the API token `token_id` of `owner` that its roles still grant;
// none when the owner holds no such token.
std::vector<std::string> ApiTokenPermissions(const account::User& owner, std::string_view token_id);

// Ends the account's sessions that carry a permission its roles no longer grant, or that
// were opened under another name for this uid (the OS renamed the account, or gave the
// uid to another); all of them when the account can't be read or the OS refuses its
// logins.
void EndSessionsBeyondRights(account::AccountDb& accounts, int64_t uid);

// Whether what admitted a live stream still admits it (the judge behind
// server::StreamGrant): its login session lives and is still the account's (looked up
// without noting a use: an open stream is no activity of its user), and its API token's
// record is still the account's, the OS still lets the account log in, and the token's
// permissions that the account's roles still grant grant GET on the stream's URI, as the
// gate normalises it. Every session-ending path (revoke, deletion, expiry, rights taken,
// the account removed or renamed) so ends the streams of that session.
bool StreamStillAdmitted(account::AccountDb& accounts, session::SessionManager& sessions, const permtree::Tree& tree,
                         const server::StreamBinding& binding);

// The answer to an account that could not be mirrored or read: 503 with the error's
// text when the account tools found no place to run (the device is busy, not the
// account unknown), else `status` with `message`.
[[noreturn]] void ThrowAccountReadFailure(const Error& e, int status, std::string_view message);

// Whether `granted` covers each of `wanted`: the same id, or for a read-only id ("X_R")
// its read-write twin ("X_RW").
bool CoversPermissions(const std::vector<std::string>& granted, const std::vector<std::string>& wanted);

// The account as the resources answer it: times in UTC and whole seconds, each role as
// {"id", "name"} alone.
nlohmann::ordered_json AnsweredUser(const account::User& user);

// The rules "username" and "rolename" (a letter or digit, then letters, digits and
// "+=,.@_-", at most 63 of them after the leading letters and digits) and "password" (8 to
// 256 of letters, digits and the printable punctuation but the blank).
bool IsValidAccountName(std::string_view name);
bool IsValidPassword(std::string_view password);

// Fills the permission tree `tree` from the permission records and the bypass URLs
// (URL -> "ro"/"rw"; any other mode grants nothing).
void LoadPermissionTree(permtree::Tree& tree, const std::vector<account::Permission>& permissions,
                        const std::map<std::string, std::string>& bypass);

}  // namespace orvel::edge::api::auth
