// Escaping and unescaping of URL parts, and the query string read as pairs. Pure
// functions, safe from any thread.
//
//   QueryEscape("a b/c")                  // "a+b%2Fc"
//   *QueryUnescape("Bearer+a%2Fb")        // "Bearer a/b"
//   ParseQuery("a=1&b=x+y&a=2")           // {{"a","1"}, {"b","x y"}, {"a","2"}}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvel::edge::web {

// A query component: blanks as "+", every byte but [A-Za-z0-9-_.~] as %XX.
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape ("+" is a blank); an error on a bad "%" escape
// ("invalid URL escape \"%4\"").
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// `uri` (a path with a query) with the value of every query parameter "token" replaced
// by "*": one-time tokens travel in queries and must never reach a log or a dump.
std::string RedactQueryToken(std::string_view uri);
// A path component unescaped ("+" stays); an error on a bad "%" escape.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);
// A decoded path escaped for a Location header: every byte but the unreserved ones,
// "/" and the sub-delimiters "$&+,:;=@" as %XX.
std::string EscapePath(std::string_view path);
// The pairs of a query string in order ("key", "key=", "key=value", joined by "&"),
// each unescaped as QueryUnescape does. A pair that does not unescape, or that holds a
// ";", is left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace orvel::edge::web
