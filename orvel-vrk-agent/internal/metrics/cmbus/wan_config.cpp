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

}  // namespace

Result<std::vector<std::string>> ParseWanPriority(std::string_view ini) {
  // inih reads a NUL-terminated text; a NUL inside would end it early, so refuse it.
  if (ini.find('\0') != std::string_view::npos) return Fail(Error::New("NUL byte in configuration"));
  size_t line_no = 1;
  for (std::string_view rest = ini; !rest.empty(); ++line_no) {
    const size_t nl = rest.find('\n');
    if ((nl == std::string_view::npos ? rest.size() : nl) > kMaxLine) {
      return Fail(Errorf("line {}: longer than {} bytes", line_no, kMaxLine));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::string text(ini);
  std::optional<std::string> value;
  auto on_entry = [](void* user, const char* section, const char* name, const char* v) -> int {
    if (section == kWanSection && name == kWanPriorityKey) *static_cast<std::optional<std::string>*>(user) = v;
    return 1;
  };
  if (int line = ini_parse_string(text.c_str(), on_entry, &value); line != 0) {
    return Fail(Errorf("line {}: malformed", line));
  }
  std::vector<std::string> names;
  std::string_view rest = value ? std::string_view(*value) : std::string_view();
  // The manager quotes a value whose ends would otherwise be trimmed; one pair of quotes
  // around the whole value is not part of it.
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (std::string_view name = Trim(rest.substr(0, comma)); !name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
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
