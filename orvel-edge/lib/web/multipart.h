// Streaming reader of multipart/form-data bodies (the server's part of Request::Form):
// text fields are kept in memory up to a limit, file parts are written to files below a
// spool directory as their bytes arrive, so a body of any size costs one read buffer.
// Also the media-type parser that tells a multipart body and its boundary.
//
//   std::vector<std::string> spooled;   // every file created, also on failure
//   auto form = ReadMultipartForm(read_body, boundary, limits, spooled);
//   ...
//   for (auto& p : spooled) ::unlink(p.c_str());
//
// Functions only; safe from any thread for distinct arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/lib/web/request.h"

namespace orvel::edge::web {

struct MediaType {
  std::string type;                           // lower case ("multipart/form-data")
  std::map<std::string, std::string> params;  // names in lower case, values unquoted
};

// "type/subtype; name=value; name=\"quoted\""; nullopt when it does not parse.
std::optional<MediaType> ParseMediaType(std::string_view text);

// Reads up to `n` body bytes into `buf`; 0 at the end of the body.
using BodyReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

struct MultipartLimits {
  uint64_t max_value_bytes = 10ULL << 20;  // text fields together
  size_t max_parts = 1000;
  std::string spool_dir;  // must exist
  // Bounds of single file parts by field; a longer part fails the reading with its
  // limit's message (wrapping ErrFilePartTooLarge) and no byte beyond the bound on disk.
  std::vector<FilePartLimit> file_parts{};
  // Asked before the text fields together grow past what it granted last (in steps,
  // from 64 KiB, each asking for the bytes in all); a failure ends the reading with its
  // error. Empty: nothing is asked.
  std::function<Status(uint64_t bytes)> hold_values{};
  // Asked before every write to a file part, with the bytes that the file parts will
  // hold together after it; a failure ends the reading with its error (nothing of that
  // write on disk). Empty: nothing is asked.
  std::function<Status(uint64_t bytes)> hold_files{};
};

// Reads the whole body. Errors name the reading step as the daemon's clients expect
// them ("multipart: NextPart: EOF", "unexpected EOF", "multipart: message too large",
// ...); read errors are passed through, and a spool file that cannot be made or written
// for want of room carries ErrNoSpace (common/fs.h). `spooled` receives the path of every file created.
[[nodiscard]] Result<MultipartForm> ReadMultipartForm(const BodyReadFunc& read, std::string_view boundary,
                                                      const MultipartLimits& limits,
                                                      std::vector<std::string>& spooled);

}  // namespace orvel::edge::web
