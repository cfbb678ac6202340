// The posting client: how every daemon component records an audit event. It looks the
// audit id up in the catalogue, formats the message, encodes the detail, and sends one
// record as "POST /audits" over the audit socket "/run/orvel-edge/audit.sock", even
// from inside the process that runs the audit service: the resource is the only way
// into the audit database.
//
//   // In a request handler: the acting user and client address come from the request.
//   client::PostByUser(c, "AA04", {{"uri", "/account/users/bob"}}, {"bob"});
//   // Outside a request: the source is "System"; a second argument is a JSON object
//   // text that becomes the detail.
//   (void)client::Post("MA05", {});
//   (void)client::Post("CU01", {"Audit", R"({"uri":"/audits/configuration"})"});
//
// Posting is synchronous and best effort: a call waits at most 10 seconds, nothing is
// queued or logged here, and no failure of a post may fail the act it records (callers
// drop the error). One connection to the audit socket is kept open between posts and
// reused; when the service has closed it, the post goes out on a fresh connection
// within the same 10 seconds.
//
// Thread-safety: any thread may post at any time; posts at the same moment each have a
// connection (only one is kept afterwards).
#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"

namespace orvel::edge::audit::client {

using models::FormatArg;
// A JSON object whose members become the record's detail; null or empty: no detail.
using Detail = nlohmann::json;

inline constexpr std::string_view kAuditSocketPath = "/run/orvel-edge/audit.sock";
inline constexpr std::chrono::seconds kPostTimeout{10};

inline const Error ErrAuditIdNotFound = Error::New("audit id is not found");

// The detail member that names the API token a request acted with (its record id).
inline constexpr std::string_view kApiTokenDetailKey = "apiTokenId";

// Posts as the acting user of `req` (and from its client address); with no request
// (nullptr) the source is "Anonymous" and the address empty. A request that acts with
// an API token adds the token's id to the detail. The outcome is dropped.
void PostByUser(const web::Request* req, std::string_view auditId, const Detail& detail,
                std::initializer_list<FormatArg> args = {});
void PostByUser(const web::Context& c, std::string_view auditId, const Detail& detail,
                std::initializer_list<FormatArg> args = {});

// Posts as "System". With two or more arguments the second must be a text holding a
// JSON object, which becomes the detail; only the first then fills the message, and
// arguments after the second are ignored.
[[nodiscard]] Status Post(std::string_view auditId, std::span<const FormatArg> args);
[[nodiscard]] inline Status Post(std::string_view auditId, std::initializer_list<FormatArg> args) {
  return Post(auditId, std::span<const FormatArg>(args.begin(), args.size()));
}

// The common step, for callers that name the source themselves.
[[nodiscard]] Status post(std::string_view auditId, std::string_view source, std::string_view sourceIp,
                          const Detail& detail, std::span<const FormatArg> args);
// Sends `entry` as it stands.
[[nodiscard]] Status postRaw(const models::PostEntry& entry);

}  // namespace orvel::edge::audit::client
