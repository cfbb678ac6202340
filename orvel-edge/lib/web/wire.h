// The server's pieces of the HTTP/1.1 wire format: the status line and header fields of
// an answer, the Date text, and the "Range" and "If-Modified-Since" values of a file
// download. Pure functions apart from DateNow, which keeps a per-thread cache; all are
// safe from any thread.
//
//   std::string head;
//   AppendStatusLine(head, 200);                 // "HTTP/1.1 200 OK\r\n"
//   AppendField(head, "Date", DateNow());
//   head += "\r\n";
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::edge::web {

// The reason phrase of a status ("Not Found"); "" for a status without one.
std::string_view ReasonPhrase(int status);

// "HTTP/1.1 <status> <reason>\r\n" ("status code <n>" when the status has no reason).
void AppendStatusLine(std::string& out, int status);
// "<name>: <value>\r\n". Line breaks in the value become blanks, so that no value can
// start a field (or a body) of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::chrono::system_clock::time_point t);
// HttpDate of now, formatted at most once a second on each thread; valid until the
// next call on the same thread.
std::string_view DateNow();
// The instant of an HTTP date; nullopt when `text` is not one.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;  // never 0
};

// The one byte range of a "Range" header for a file of `size` bytes. nullopt: serve
// the whole file (several ranges are served whole); an error ("invalid range",
// "invalid range: failed to overlap"): answer 416. A range that selects no byte (a
// suffix of length 0, any suffix of an empty file) cannot be satisfied.
[[nodiscard]] Result<std::optional<ByteRange>> ParseRange(std::string_view header, uint64_t size);

}  // namespace orvel::edge::web
