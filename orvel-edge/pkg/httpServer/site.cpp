/*
 * Reads and writes the HTTPS settings as JSON and fills nginx's site template from them.
 * RenderSite gives Expand a mapping from placeholder names to values; Expand walks the template
 * once, asks ShellName at a "$" how many characters belong to the name, and puts the mapping's
 * answer in their place. Nothing is kept between calls.
 */
#include "orvel-edge/pkg/httpServer/site.h"

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/strings.h"

namespace orvel::edge::httpserver {
namespace {

bool IsShellSpecial(char c) { return std::string_view("*#$@!?-").find(c) != std::string_view::npos || IsAsciiDigit(c); }
bool IsNameChar(char c) { return c == '_' || IsAsciiAlnum(c); }

// The name after a "$" in `s` (not empty) and how many characters it takes; an empty
// name with a width means bad syntax, to be dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    // "${1}" and "${@}" end here with width 3. "${12}" does not fit and goes to the loop, which
    // takes "12" as the name.
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Width 1 covers the brace alone, so the text after it is kept: "${open" becomes "open".
    return {{}, 1};  // "${" without its brace
  }
  // Tested before the name characters, so a digit is a name by itself: "$12" gives the name "1"
  // and leaves "2" as text.
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

nlohmann::ordered_json ToJson(const BasicSetting& s) {
  return {{"ipv6Enable", s.IPv6Enable}, {"httpsPort", s.TLSPort}};
}

nlohmann::ordered_json ToJson(const Configuration& c) {
  return {{"ipv6Enable", c.IPv6Enable},
          {"httpsPort", c.TLSPort},
          {"certFileName", c.CertFileName},
          {"keyFileName", c.KeyFileName}};
}

Result<BasicSetting> ParseBasicSetting(std::string_view text, const BasicSetting& defaults) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(ValueReadError(JsonTypeName(*doc), ValueKind::kObject));
  }
  BasicSetting s = defaults;
  if (auto st = JsonRecord(*doc, "BasicSetting").Field("ipv6Enable", s.IPv6Enable).Field("httpsPort", s.TLSPort).Finish();
      !st) {
    return Fail(st.error());
  }
  return s;
}

std::string Expand(std::string_view text, const std::function<std::string(std::string_view)>& mapping) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t i = 0;
  for (size_t j = 0; j < text.size(); ++j) {
    // A "$" at the very end is plain text; skipping it also keeps ShellName's argument from being
    // empty.
    if (text[j] != '$' || j + 1 == text.size()) continue;
    out.append(text.substr(i, j - i));
    auto [name, width] = ShellName(text.substr(j + 1));
    if (name.empty() && width == 0) out += '$';  // no name follows: the "$" stays
    // The value goes straight to the output and is not scanned again, so a "$" inside it stays as
    // it is.
    if (!name.empty()) out += mapping(name);
    j += width;
    // The next literal stretch starts after the name. In "a ${A} b" the "$" is at 2 and the width
    // is 3, so i becomes 6.
    i = j + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string RenderSite(std::string_view tmpl, const Configuration& config, std::string_view cert_dir) {
  return Expand(tmpl, [&](std::string_view name) -> std::string {
    if (name == "TLSPORT") return std::to_string(config.TLSPort);
    if (name == "TLS_CERT_PATH") return fmt::format("{}/{}", cert_dir, config.CertFileName);
    if (name == "TLS_KEY_PATH") return fmt::format("{}/{}", cert_dir, config.KeyFileName);
    if (name == "TLSIPV6CONFIGURATION") {
      // The HTTPS port's listener (default-stream.template): the send buffer bounds what
      // nginx holds for one client, as on its IPv4 listener.
      return config.IPv6Enable ? fmt::format("listen [::]:{} ipv6only=on sndbuf=128k;", config.TLSPort) : "";
    }
    // Doubled braces are fmt's escape for single ones, so "host" comes back as "${host}".
    return fmt::format("${{{}}}", name);
  });
}

}  // namespace orvel::edge::httpserver
