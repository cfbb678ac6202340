/*
 * Percent-escaping and its reverse, done byte by byte in one pass that builds a new string, with
 * no state kept between calls. Both unescape functions share one decoder and differ only in how it
 * treats "+", while both escape functions share the writer of a single %XX. The query walkers cut
 * at "&", then at the first "=", and decode the key before judging it. On a bad escape the
 * redactor copies the pair through unchanged, whereas the parser drops it.
 */
#include "orvel-edge/lib/web/url.h"

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/strings.h"

namespace orvel::edge::web {

namespace {

Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the input: in "ab%4" the "%" is at 2 and 2 + 2 reaches the
      // size 4, so it fails before reading past the end.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The byte has to be unsigned: 0xE9 gives indexes 14 and 9, hence "%E9", where a negative char
// would index before the table.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string RedactQueryToken(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  const size_t hash = uri.find('#', q);
  std::string_view query = uri.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(uri.substr(0, q + 1));
  bool first = true;
  // The loop ends on a missing "&", not on an empty rest, so empty pairs and a trailing "&"
  // survive as they came.
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    // Compared decoded, so "%74oken=abc" is caught too and comes out as "%74oken=*".
    auto key = QueryUnescape(pair.substr(0, eq));
    if (key && *key == "token") {
      out += pair.substr(0, eq);
      out += "=*";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (hash != std::string_view::npos) out += uri.substr(hash);
  return out;
}

std::string EscapePath(std::string_view path) {
  // "%" is not kept, so an already escaped path would be escaped twice ("%20" to "%2520").
  static constexpr std::string_view kKeep = "-_.~/$&+,:;=@";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (IsAsciiAlnum(c) || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Advanced before the checks below, since each "continue" relies on it to make progress.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace orvel::edge::web
