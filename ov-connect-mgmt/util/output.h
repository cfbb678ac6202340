// Output conventions shared by every command of ov-connect-mgmt: lines on standard
// output (write failures ignored), the library error line "Err(<message>)", the text of
// library strings and record fields, and the JSON form (pretty, two blanks, members in
// byte order of their names).
//
//   int rc = zrb_control_start();
//   if (rc != 0) { PrintLibraryError(rc); return 1; }
//   Line("ov-connect-mgmt start successfully");
//
//   zrb_interface_entry e = ...;
//   std::string_view name = c_str_to_string(e.interfaceName);  // stops at the field's width
//
// Writes go through C stdio, which the library's own printing shares. Single-threaded
// use, except Line(), which takes the stream's lock for the whole line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace orvel::ocm::util {

// Whether `s` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
using orvel::IsValidUtf8;  // common/utf8.h

// A library text: the bytes before the first NUL, or empty when they are not valid UTF-8
// or the pointer is null. Nothing is copied; the view refers to the library's bytes.
std::string_view LibraryText(const char* text);
// A record's text field of `width` bytes: the bytes before the first NUL within the
// field (all of them when the field is full), empty when not valid UTF-8.
std::string_view c_str_to_string(const char* field, size_t width);

// c_str_to_string(record.field) reads a fixed-width field and never past it;
// c_str_to_string(pointer) reads a NUL-terminated text the library returned. Both are
// templates so that an array always takes the bounded form (a plain `const char*`
// overload would win for arrays and read past a full field).
template <size_t N>
std::string_view c_str_to_string(const char (&field)[N]) {
  return c_str_to_string(field, N);
}
template <class P>
  requires std::is_convertible_v<P, const char*>
std::string_view c_str_to_string(P text) {
  return LibraryText(text);
}

// The library's message for an error code, read with c_str_to_string; not freed.
std::string_view zrb_error_message(int code);

void Write(std::string_view text);      // standard output
void WriteErr(std::string_view text);   // standard error
void Line(std::string_view text);       // text and a line end on standard output
void ErrLine(std::string_view text);    // text and a line end on standard error
void Flush();

// "Err(<message>)" and a line end, on standard output or standard error.
std::string LibraryErrorLine(int code);
void PrintLibraryError(int code);
void PrintLibraryErrorToStderr(int code);

// The document, pretty-printed, and a line end.
void PrintJson(const nlohmann::json& doc);

}  // namespace orvel::ocm::util
