// Fuzzes the reading of the client's URI that the gate decides on ("X-Original-URI"),
// and the redaction of one-time tokens from URIs before they are dumped.
//
// Besides not crashing: a normalised path is rooted, has no empty, "." or ".." segment
// and nothing that would end a path; one that needs no escapes normalises to itself; and a
// redacted URI keeps no value of a "token" parameter.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/middleware/original_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::edge;
  const std::string_view uri(reinterpret_cast<const char*>(data), size);

  if (auto path = middleware::NormalizeRequestPath(uri)) {
    orvel::fuzz::Require(!path->empty() && path->front() == '/', "rooted");
    orvel::fuzz::Require(path->find_first_of(std::string_view("?#\0", 3)) == std::string::npos, "no path end");
    std::string_view body(*path);
    body.remove_prefix(1);
    if (!body.empty() && body.back() == '/') body.remove_suffix(1);
    for (std::string_view rest = body; !body.empty();) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      orvel::fuzz::Require(!seg.empty() && seg != "." && seg != "..", "clean segments");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    const bool plain = std::ranges::none_of(*path, [](char c) {
      return c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (plain) {
      auto again = middleware::NormalizeRequestPath(*path);
      orvel::fuzz::Require(again && *again == *path, "normalised paths stay as they are");
    }
  }

  const std::string redacted = web::RedactQueryToken(uri);
  for (const auto& [k, v] : web::ParseQuery(middleware::RawQuery(redacted))) {
    orvel::fuzz::Require(k != "token" || v == "*", "no token survives");
  }
  return 0;
}
