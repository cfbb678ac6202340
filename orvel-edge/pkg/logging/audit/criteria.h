// The selection of a list, export or live-stream request, read from its query string:
// paging ("limit", "offset"), the filters ("names", "categories", "sources",
// "messages", "severities"), the order ("order", "sort"), and the snapshot bound that
// keeps the later pages of one listing consistent with its first page.
//
//   db::Criteria crit = GetCriteria(c);   // throws HttpError 400 on a bad value
//
// A filter holds at most kMaxFilterValues values, and "messages" at most kMaxKeywords
// keywords of at most kMaxKeywordChars characters each, none holding a NUL (which the
// database's LIKE takes for the end of its pattern, so that it would match every
// message): bounds no person's search meets, which bound what one selection costs.
// Beyond them the request is refused with 400, naming the bound, before anything is
// written (list, export and stream alike).
//
// A first page (offset 0) sets the cookie "queryCreatedAfter" to the time it was read;
// a later page that sends it back sees only records created up to that instant. The
// cookie's Domain is the request's "X-Host" only when that is a valid host name.
//
// Pure functions over the request; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"

namespace orvel::edge::audit {

inline constexpr std::string_view kCreatedAfterCookie = "queryCreatedAfter";
inline constexpr int kCreatedAfterMaxAge = 3600;
inline constexpr size_t kMaxFilterValues = 1000;
inline constexpr size_t kMaxKeywords = 32;
inline constexpr size_t kMaxKeywordChars = 256;

// Builds the criteria of `c`'s request; on a first page it also sets the paging cookie
// on `c`'s answer. Refusals are thrown as HttpError 400.
db::Criteria GetCriteria(web::Context& c);

// A place among the selections of `db` for the request of `c`, taken for its client
// `who` (server::LongAnswerClient: its account, else the process that sent it; an
// account that holds the administrator role, web::Rank::kPrivileged, may take the places
// kept for administrators) and held while the pass lives (AuditDb::AdmitSelection). Refused
// with HttpError 503 and "Retry-After" when none is to be had in time (RefuseSelection).
db::AuditDb::SelectionPass AdmitSelection(web::Context& c, db::AuditDb& db, const web::AnswerClient& who);
// Throws the refusal of a selection that found no place: HttpError 503 with `why`'s
// message and "Retry-After" set on `c`'s answer.
[[noreturn]] void RefuseSelection(web::Context& c, const Error& why);

// A decimal integer with an optional sign, nothing else around it; nullopt when the
// text is not one or does not fit in [min, max].
std::optional<int64_t> ParseInteger(std::string_view s, int64_t min, int64_t max);

// A time in RFC 3339 form ("2024-05-01T08:00:00+08:00", fraction of seconds allowed);
// nullopt otherwise, and for a time beyond models::SysNanos.
std::optional<models::SysNanos> ParseRfc3339(std::string_view s);

// `s` split at every comma, each part trimmed of surrounding white space; empty parts
// stay.
std::vector<std::string> SplitTrimmed(std::string_view s);

}  // namespace orvel::edge::audit
