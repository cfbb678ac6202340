#include "orvel-edge/pkg/middleware/original_uri.h"

#include <vector>

#include "common/strings.h"

namespace orvel::edge::middleware {

Result<std::string> NormalizeRequestPath(std::string_view uri) {
  const std::string_view raw = uri.substr(0, uri.find('?'));
  // A client never sends a fragment; front ends disagree on where one ends a path.
  if (raw.empty() || raw.front() != '/' || raw.find('#') != std::string_view::npos) return Fail(ErrUncleanURI);

  // Segments of the decoded path; an escaped "/" never becomes a separator.
  std::vector<std::string> segments;
  std::string seg;
  auto close_segment = [&]() -> bool {
    if (seg == "..") {
      if (segments.empty()) return false;  // above the root
      segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(std::move(seg));
    }
    seg.clear();
    return true;
  };
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '/') {
      if (!close_segment()) return Fail(ErrUncleanURI);
      continue;
    }
    // Raw control characters never reach a front end's router: it refuses the request.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(ErrUncleanURI);
    if (c == '%') {
      if (i + 2 >= raw.size()) return Fail(ErrUncleanURI);
      const int hi = HexDigitValue(raw[i + 1]), lo = HexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return Fail(ErrUncleanURI);
      c = static_cast<char>(hi * 16 + lo);
      if (c == '/' || c == '\0' || c == '?' || c == '#') return Fail(ErrUncleanURI);
      i += 2;
    }
    seg += c;
  }
  // A path that ends in "/", "." or ".." names a directory: it keeps its slash.
  const bool directory = seg.empty() || seg == "." || seg == "..";
  if (!close_segment()) return Fail(ErrUncleanURI);

  std::string out;
  for (const std::string& s : segments) {
    out += '/';
    out += s;
  }
  if (out.empty() || directory) out += '/';
  return out;
}

std::string_view RawQuery(std::string_view uri) {
  uri = uri.substr(0, uri.find('#'));
  const size_t q = uri.find('?');
  return q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
}

}  // namespace orvel::edge::middleware
