/*
 * Turns library texts and record fields into UTF-8 checked views, and sends program output through
 * C stdio. Error lines and JSON documents are built as whole strings first, then go out through
 * Line or ErrLine.
 */
#include "ov-connect-mgmt/util/output.h"

#include <cstdio>
#include <cstring>

#include "platform/libzrb/zrb.h"

namespace orvel::ocm::util {

std::string_view LibraryText(const char* text) {
  if (!text) return {};
  std::string_view s(text);
  // One bad sequence drops the whole text, so "bad\xC3(" gives an empty view, not "bad".
  return IsValidUtf8(s) ? s : std::string_view();
}

std::string_view c_str_to_string(const char* field, size_t width) {
  if (!field) return {};
  // The search is bounded by the width because a full field has no NUL: "abcdefgh" in 8 bytes
  // gives n = 8, while a NUL at index 3 gives n = 3.
  const void* nul = std::memchr(field, '\0', width);
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
  std::string_view s(field, n);
  return IsValidUtf8(s) ? s : std::string_view();
}

std::string_view zrb_error_message(int code) { return LibraryText(zrb_get_error_message(code)); }

void Write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void WriteErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void Line(std::string_view text) {
  ::flockfile(stdout);
  // The stdio calls take the stream's lock again, which is recursive, so holding it here cannot
  // deadlock.
  Write(text);
  std::fputc('\n', stdout);
  ::funlockfile(stdout);
}

void ErrLine(std::string_view text) {
  WriteErr(text);
  std::fputc('\n', stderr);
}

void Flush() {
  std::fflush(stdout);
  std::fflush(stderr);
}

std::string LibraryErrorLine(int code) {
  std::string line = "Err(";
  // An empty or non-UTF-8 message still leaves a complete line, "Err()".
  line += zrb_error_message(code);
  line += ")";
  return line;
}

void PrintLibraryError(int code) { Line(LibraryErrorLine(code)); }

void PrintLibraryErrorToStderr(int code) { ErrLine(LibraryErrorLine(code)); }

void PrintJson(const nlohmann::json& doc) {
  // Every text placed in a document passed c_str_to_string, so it is valid UTF-8;
  // "replace" only keeps a slip from ending the run with an exception.
  Line(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace orvel::ocm::util
