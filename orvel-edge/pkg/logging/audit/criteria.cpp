/*
 * Turns the query string and cookie of an audit log request into the criteria the database layer
 * selects by, and separately takes the request's place among the selections. GetCriteria reads
 * paging first, then the snapshot cookie, the filters and the order, and throws a 400 at the first
 * value it can't accept. The parsing helpers report bad text as nullopt and leave the message to
 * their caller. No state is kept here between requests: the time bound a later page needs travels
 * in the cookie.
 */
#include "orvel-edge/pkg/logging/audit/criteria.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/text_forms.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::audit {
namespace {

using namespace std::chrono;

constexpr std::string_view kDefaultLimit = "100";
constexpr std::string_view kDefaultOffset = "0";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text, so it must not outlive it; text of white space
// alone gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The list of a filter parameter; an absent or empty parameter sets no condition.
std::vector<std::string> ListParam(const web::Request& req, std::string_view key) {
  auto v = req.Query(key);
  if (!v || v->empty()) return {};
  return SplitTrimmed(*v);
}

void CheckCount(std::string_view key, size_t values) {
  if (values > kMaxFilterValues) {
    throw server::HTTPErrorBadRequest("invalid input, err: too many values in {}: at most {}", key, kMaxFilterValues);
  }
}

// Characters of UTF-8 text: the bytes that begin one (every byte of text that is not
// UTF-8 counts too).
size_t Chars(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, where C3 & C0 is C0
  // and counts, while A9 & C0 is 80 and doesn't, giving one character.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

void CheckKeywords(const std::vector<std::string>& keywords) {
  if (keywords.size() > kMaxKeywords) {
    throw server::HTTPErrorBadRequest("invalid input, err: too many keywords in messages: at most {}", kMaxKeywords);
  }
  for (const auto& k : keywords) {
    if (Chars(k) > kMaxKeywordChars) {
      throw server::HTTPErrorBadRequest("invalid input, err: a keyword in messages is longer than {} characters",
                                        kMaxKeywordChars);
    }
    if (k.find('\0') != std::string::npos) {
      throw server::HTTPErrorBadRequest("invalid input, err: a keyword in messages holds a NUL character");
    }
  }
}

}  // namespace

db::AuditDb::SelectionPass AdmitSelection(web::Context& c, db::AuditDb& db, const web::AnswerClient& who) {
  auto pass = db.AdmitSelection(who.key, c.req.ctx.Token(), who.rank == web::Rank::kPrivileged);
  // RefuseSelection doesn't return, so the dereference below is reached only with a pass in hand.
  if (!pass) RefuseSelection(c, pass.error());
  return std::move(*pass);
}

void RefuseSelection(web::Context& c, const Error& why) {
  // Must come before the throw, which ends the function.
  c.res.headers.Set("Retry-After", "1");
  throw server::HttpError(503, why.message());
}

std::optional<int64_t> ParseInteger(std::string_view s, int64_t min, int64_t max) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a minus but no plus, hence the plus stripped above. Without the second test
  // "+-5" would pass as -5.
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow of int64_t shows in ec; trailing text, as in "12a", shows in end stopping early.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<models::SysNanos> ParseRfc3339(std::string_view s) {
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return models::ToSysNanos(t->seconds, t->fraction);
}

std::vector<std::string> SplitTrimmed(std::string_view s) {
  std::vector<std::string> parts;
  while (true) {
    size_t comma = s.find(',');
    // With no comma left, substr(0, npos) takes the whole rest. "a, b," gives "a", "b" and "", and
    // an empty text gives one empty part.
    parts.emplace_back(Trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

db::Criteria GetCriteria(web::Context& c) {
  const web::Request& req = c.req;
  db::Criteria crit;

  // The default stands in for an absent parameter alone: "limit=" is empty text and fails to
  // parse. The full range lets a negative number through to its own message below; 0 is accepted.
  auto limit = ParseInteger(req.Query("limit").value_or(std::string(kDefaultLimit)),
                            std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!limit) throw server::HTTPErrorBadRequest("Could not parse limit");
  if (*limit < 0) throw server::HTTPErrorBadRequest("Limit is not positive");
  crit.limit = *limit;

  const std::string offset_text = req.Query("offset").value_or(std::string(kDefaultOffset));
  // Held to 32 bits, unlike the limit: 2147483648 is refused as unparsable.
  auto offset = ParseInteger(offset_text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!offset) throw server::HTTPErrorBadRequest("Could not parse offset '{}'", offset_text);
  if (*offset < 0) throw server::HTTPErrorBadRequest("Offset is not positive");
  crit.offset = *offset;

  if (crit.offset == 0) {
    // A first page: later pages of this listing leave out what was created after now.
    const auto now = time_point_cast<seconds>(system_clock::now());
    c.res.SetCookie(kCreatedAfterCookie, TimeRFC3339Local(now), kCreatedAfterMaxAge, "/", req.Header("X-Host"),
                    /*secure=*/false, /*http_only=*/true);
  } else if (auto raw = req.Cookie(kCreatedAfterCookie)) {
    auto text = web::QueryUnescape(*raw);
    std::optional<models::SysNanos> bound;
    if (text) bound = ParseRfc3339(*text);
    if (!bound) throw server::HTTPErrorBadRequest("Could not parse queryCreatedAfter");
    crit.createdAfter = *bound;
  }

  crit.names = ListParam(req, "names");
  crit.categories = ListParam(req, "categories");
  crit.sources = ListParam(req, "sources");
  crit.messages = ListParam(req, "messages");
  // Counted after splitting, so empty and repeated values count towards the bound too.
  CheckCount("names", crit.names.size());
  CheckCount("categories", crit.categories.size());
  CheckCount("sources", crit.sources.size());
  CheckKeywords(crit.messages);

  if (auto sev = req.Query("severities"); sev && !sev->empty()) {
    // One more than the commas is the number of parts, so an overlong list is refused before any
    // part is copied.
    CheckCount("severities", static_cast<size_t>(std::count(sev->begin(), sev->end(), ',')) + 1);
    std::string_view rest = *sev;
    while (true) {
      size_t comma = rest.find(',');
      std::string part(rest.substr(0, comma));
      // Not trimmed: "notice, alert" names the severity " alert", which is none.
      if (part != models::kSeverityNotice && part != models::kSeverityAlert) {
        throw server::HTTPErrorBadRequest("Invalid log severity '{}'", part);
      }
      crit.severities.push_back(std::move(part));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  if (auto order = req.Query("order")) {
    // An unknown order is ignored rather than refused, leaving the default of db::Criteria.
    if (*order == "id" || *order == "name" || *order == "category" || *order == "severity") crit.orderBy = *order;
  }
  // Anything but exactly "asc" sorts descending, an absent parameter and "ASC" included.
  crit.descending = req.Query("sort").value_or("") != "asc";
  return crit;
}

}  // namespace orvel::edge::audit
