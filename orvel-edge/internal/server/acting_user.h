// Who is acting in a request: the identity that nginx copies from the authentication
// gate's answer onto the forwarded request. A local client that sends none of these
// headers acts as "System" with id 0.
//
//   auto who = server::GetUserName(c.req);     // "alice", or "System"
//   auto uid = server::GetUserID(c.req);       // 0 without a readable "X-Auth-Uid"
//   auto from = server::GetUserOrigin(c.req);  // "X-Real-IP", or ""
//   auto token = server::GetApiTokenID(c.req); // the API token acted with, or ""
//   auto client = server::SourceClient(c.req); // "address 192.0.2.7", or "pid 1234"
//
// The account store installs the lookup of a name by id once it exists, the rank of an
// account (administrator, operator, reader), and the judge of live streams:
//   server::SetUserNameLookup([](int64_t id) -> Result<std::string> { ... });
//   server::SetAccountRankLookup([](int64_t id) { return web::Rank::kOperator; });
//   server::SetStreamBindingCheck([](const server::StreamBinding& b) { return ...; });
// Until then (and after installing nullptr) every name lookup fails, so an id without a
// name header acts as "System", every account ranks as a reader (no request acts for an
// administrator), and a stream bound to a session or an API token ends at its first
// check. All functions are safe from any
// thread; the lookups are called without any lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::server {

// What the default lookup answers.
inline const Error ErrUserNotFound = Error::New("user not found");

using UserNameLookup = std::function<Result<std::string>(int64_t id)>;
// The rank of the account of an id among the places kept on the device: kPrivileged when
// it holds the administrator role, kOperator when its roles grant a change (a read-write
// permission), else kOrdinary (a reader, or no such account). Asked for a request's long
// answer, its platform tools, its audit selections and exports, and of an account past
// the request slots open to readers: it must be quick (the account store, no tool).
using AccountRankLookup = std::function<web::Rank(int64_t id)>;
using AdministratorLookup = std::function<bool(int64_t id)>;

// Installs the lookup of an account's name by id; nullptr restores the default.
void SetUserNameLookup(UserNameLookup lookup);
// Installs the lookup of an account's rank; nullptr restores the default (every account
// ranks as a reader).
void SetAccountRankLookup(AccountRankLookup lookup);
// The same for a store that knows administrators alone: the accounts for which `lookup`
// holds rank as administrators, every other as a reader; nullptr restores the default.
void SetAdministratorLookup(AdministratorLookup lookup);

// "X-Auth-Uid" read as a decimal integer; 0 when absent or unreadable.
int64_t GetUserID(const web::Request& req);
// "X-Auth-Servicename", else "X-Auth-Username" (the first that is not empty), else the
// name of the account whose id "X-Auth-Uid" holds, else "System".
std::string GetUserName(const web::Request& req);
// The client address from "X-Real-IP"; "" when absent.
std::string GetUserOrigin(const web::Request& req);

// The header in which the gate names the API token a request acts with (its record id);
// absent for a login session.
inline constexpr std::string_view kApiTokenIDHeader = "X-Auth-Token-Id";
// That record id; "" when the request acts with no API token.
std::string GetApiTokenID(const web::Request& req);

// The header in which the gate names the login session a request acts in (its id);
// absent for an API token.
inline constexpr std::string_view kSessionIDHeader = "X-Auth-Session-Id";
// That session id; "" when the request acts in no login session.
std::string GetSessionID(const web::Request& req);

// What admitted a live stream, as the request that opened it names it: the account, and
// the login session or the API token it was admitted with.
struct StreamBinding {
  int64_t uid = 0;
  std::string session_id;  // "X-Auth-Session-Id"; "" for none
  std::string token_id;    // "X-Auth-Token-Id"; "" for none
  // The client's URI as the front end reports it ("X-Original-URI": path and query, not
  // normalised), else the request's own target: what an API token must still grant.
  std::string uri;
};
// Whether what admitted a stream still admits it; asked about once a second for each
// stream while it runs, so it looks up tables and reads the account store, and runs no
// tool.
using StreamBindingCheck = std::function<bool(const StreamBinding& binding)>;
// Installs the judge of stream bindings; nullptr restores the default (none admits).
void SetStreamBindingCheck(StreamBindingCheck check);

// The daemon's servers' web::ServerOptions::stream_grant: a stream lives only as long as
// the login session or the API token that admitted it, and its account's right to it. A
// request that names no account ("X-Auth-Uid"), or an account with neither a session nor
// an API token (a local program on the socket), is not checked.
web::StreamCheck StreamGrant(const web::Request& req);

// The account a request acts for ("account 5", from "X-Auth-Uid", as StreamClient names
// it), for its share of the server's request slots; "" for a request without one (a
// local program, nginx's authorisation subrequests, logins, pings), whom those shares
// never refuse. Reads a header only: it is asked of every request.
std::string AccountClient(const web::Request& req);

// Who a request's client is, for its share of the server's long answers and of the
// audit log's selections and exports: the account the request acts for ("account 5",
// from "X-Auth-Uid", whatever session or API token nginx admitted it with: an account
// may hold many sessions), else the local process that sent it ("pid 1234").
std::string StreamClient(const web::Request& req);

// Who a request's client is before any login, for its share of the logins and password
// checks and for the penalty of an address whose logins keep failing: the client address
// that nginx names in "X-Real-IP" ("address 192.0.2.7", an IPv4-mapped IPv6 address
// alike; an IPv6 address by its /64, "address 2001:db8:0:7::/64"; a text that is no
// address by its first kSourceAddressLength characters), else the local process that
// sent it ("pid 1234").
inline constexpr size_t kSourceAddressLength = 64;
std::string SourceClient(const web::Request& req);

// The rank of the account the request acts for ("X-Auth-Uid"; AccountRankLookup);
// kOrdinary for a request without an account. Administrators keep places of their own
// among the long answers, the platform tools, the request slots and the audit log's
// selections and exports, so that no number of other accounts can keep them from the
// device or the audit trail; operators keep places among the long answers and the audit
// exports (their downloads), and their changes among the platform tools and the request
// slots, so that no number of readers keeps an operator from changing the device.
web::Rank AccountRank(const web::Request& req);

// Whether the account the request acts for holds the administrator role.
bool ActsForAdministrator(const web::Request& req);

// StreamClient and AccountRank, as the daemon's servers tell who a long answer's client
// is (web::ServerOptions::answer_client).
web::AnswerClient LongAnswerClient(const web::Request& req);

// Whose share of the platform tools a request's runs take (see cmdutils.h): its
// StreamClient's, ranked kPrivileged for an administrator's request, kChange for an
// operator's request that changes the device (web::MayChange: a method other than GET
// or HEAD; through nginx the gate has checked that the account's roles grant it), else
// kOrdinary. An operator's reads are readers' as far as the tools go: the places kept for
// changes are for changes.
cmdutils::ToolClient PlatformToolsClient(const web::Request& req);

// Router middleware, installed with the recovery stage (right after it): the platform
// tools that the rest of the chain runs take their places as the request's client
// (PlatformToolsClient, told only once a tool is to run), and a run that found no place
// (cmdutils::ToolsBusy) is answered 503 with "Retry-After", for every route alike.
//
//   router.Use(server::Recovery);
//   router.Use(server::PlatformToolsOfClient);
void PlatformToolsOfClient(web::Context& c);

// Sets what every server of the daemon asks of its requests' identity: who a long
// answer's client is (LongAnswerClient), which account's share of the request slots a
// request takes (AccountClient), and how long a live stream may live (StreamGrant).
void UseActingUser(web::ServerOptions& options);

}  // namespace orvel::edge::server
