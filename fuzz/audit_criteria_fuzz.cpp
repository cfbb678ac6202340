// Fuzzes the reading of an audit listing's selection from what a client sends: the
// query string, the paging cookie and the "X-Host" header that becomes the cookie's
// domain; and the number, time and list parsers on their own.
//
// Input: the query string, the "Cookie" header value and the "X-Host" value, one per
// line. The parsers on their own get the whole input.
//
// Besides not crashing (refusals are HttpError 400, anything else escaping is a crash):
// accepted paging is not negative, severities are known ones, filters and keywords are
// within their bounds, a header line written back holds no control characters, a
// parsed number is within its bounds, and a parsed time reads back from its own text.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/criteria.h"
#include "orvel-edge/pkg/logging/audit/models/audit_const.h"

namespace {

using namespace orvel::edge;
using orvel::fuzz::Require;

std::string_view NextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

void FromRequest(std::string_view input) {
  web::Request req;
  req.method = "GET";
  req.raw_query = std::string(NextLine(input));
  if (std::string_view cookie = NextLine(input); !cookie.empty()) req.headers.Add("Cookie", std::string(cookie));
  if (std::string_view host = NextLine(input); !host.empty()) req.headers.Add("X-Host", std::string(host));
  web::Response res;
  web::Context c(req, res, nullptr);
  try {
    audit::db::Criteria crit = audit::GetCriteria(c);
    Require(crit.limit >= 0 && crit.offset >= 0, "negative paging accepted");
    for (const std::string& s : crit.severities) {
      Require(s == audit::models::kSeverityNotice || s == audit::models::kSeverityAlert, "unknown severity accepted");
    }
    for (const auto* list : {&crit.names, &crit.categories, &crit.sources, &crit.severities}) {
      Require(list->size() <= audit::kMaxFilterValues, "a filter beyond its bound accepted");
    }
    Require(crit.messages.size() <= audit::kMaxKeywords, "too many keywords accepted");
    for (const std::string& k : crit.messages) {
      Require(k.size() <= 4 * audit::kMaxKeywordChars, "a keyword beyond its bound accepted");
      Require(k.find('\0') == std::string::npos, "a keyword with a NUL accepted");
    }
  } catch (const server::HttpError& e) {
    Require(e.Status() == 400, "a refusal other than 400");
  }
  for (const auto& [name, value] : res.headers.All()) {
    for (unsigned char ch : value) Require(ch >= 0x20 && ch != 0x7f, "a control character in a header");
  }
}

void Parsers(std::string_view input) {
  if (auto v = audit::ParseInteger(input, -1000, 1000)) Require(*v >= -1000 && *v <= 1000, "integer out of bounds");
  (void)audit::ParseInteger(input, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());

  if (auto t = audit::ParseRfc3339(input)) {
    std::string text = audit::models::Rfc3339Nano({.instant = *t, .offset = std::chrono::seconds(0)});
    Require(audit::ParseRfc3339(text) == t, "a time that does not read back from its text");
  }

  size_t commas = 0;
  for (char ch : input) commas += ch == ',';
  Require(audit::SplitTrimmed(input).size() == commas + 1, "a list part lost or made up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FromRequest(input);
  Parsers(input);
  return 0;
}
