#include "orvel-vrk-agent/internal/metrics/cmbus/wan_config.h"

#include <ini.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/text_forms.h"

namespace orvel::agent::cmbus {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The longest line libinih reads whole as Debian builds it (a 200-byte buffer with its
// NUL); a longer one would be read as two lines and so misread.
constexpr size_t kMaxLine = 199;

// The name of the section a line opens, as libinih reads it: after leading white space,
// a "[" and the text up to the first "]"; nullopt for any other line (an unclosed "["
// stays a line of the section it is in).
std::optional<std::string_view> SectionOf(std::string_view line) {
  const size_t b = line.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos || line[b] != '[') return std::nullopt;
  const size_t e = line.find(']', b + 1);
  if (e == std::string_view::npos) return std::nullopt;
  return line.substr(b + 1, e - b - 1);
}

// The names of one "WAN" section's value, in order.
void AppendNames(std::string_view value, std::vector<std::string>& names) {
  // The manager quotes a value whose ends would otherwise be trimmed; one pair of quotes
  // around the whole value is not part of it.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (std::string_view name = Trim(value.substr(0, comma)); !name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// One "WAN" section (its header line and the lines up to the next header) as libinih
// reads it; `first_line` numbers the header in the whole file, for the error.
Status ParseWanSection(std::string_view section, size_t first_line, std::vector<std::string>& names) {
  // inih reads a NUL-terminated text; a NUL inside would end it early, so refuse it.
  if (section.find('\0') != std::string_view::npos) return Fail(Errorf("line {}: NUL byte", first_line));
  size_t line_no = first_line;
  for (std::string_view rest = section; !rest.empty(); ++line_no) {
    const size_t nl = rest.find('\n');
    if ((nl == std::string_view::npos ? rest.size() : nl) > kMaxLine) {
      return Fail(Errorf("line {}: longer than {} bytes", line_no, kMaxLine));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::string text(section);
  std::optional<std::string> value;
  auto on_entry = [](void* user, const char* section_name, const char* name, const char* v) -> int {
    if (section_name == kWanSection && name == kWanPriorityKey) *static_cast<std::optional<std::string>*>(user) = v;
    return 1;
  };
  if (int line = ini_parse_string(text.c_str(), on_entry, &value); line != 0) {
    return Fail(Errorf("line {}: malformed", first_line + static_cast<size_t>(line) - 1));
  }
  if (value) AppendNames(*value, names);
  return {};
}

}  // namespace

Result<std::vector<std::string>> ParseWanPriority(std::string_view ini) {
  // Only the "WAN" sections are parsed: the rest of the file (other sections, lines before
  // the first header) is the connection manager's business, and a line there that the
  // parser would refuse must not hide the priority list.
  std::vector<std::string> names;
  size_t wan_start = std::string_view::npos;  // offset of the open "WAN" section's header, if one is open
  size_t wan_line = 0;
  auto close_section = [&](size_t end) -> Status {
    if (wan_start == std::string_view::npos) return {};
    const std::string_view section = ini.substr(wan_start, end - wan_start);
    wan_start = std::string_view::npos;
    return ParseWanSection(section, wan_line, names);
  };
  size_t line_no = 1;
  // libinih skips a UTF-8 byte order mark before the first line.
  for (size_t at = ini.starts_with("\xEF\xBB\xBF") ? 3 : 0; at < ini.size(); ++line_no) {
    const size_t nl = ini.find('\n', at);
    const size_t end = nl == std::string_view::npos ? ini.size() : nl + 1;
    if (auto name = SectionOf(ini.substr(at, end - at))) {
      if (auto st = close_section(at); !st) return Fail(st.error());
      if (*name == kWanSection) {
        wan_start = at;
        wan_line = line_no;
      }
    }
    at = end;
  }
  if (auto st = close_section(ini.size()); !st) return Fail(st.error());
  return names;
}

Result<std::vector<std::string>> ReadWanPriority(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
  return ParseWanPriority(text.str());
}

}  // namespace orvel::agent::cmbus
