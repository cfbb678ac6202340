// The path a request will actually reach, from the URI that the front end reports in
// "X-Original-URI" (nginx's $request_uri: the client's path and query, as sent). The
// gate must decide on the path that nginx will route and forward, not on the spelling
// the client chose, or "/api/v1/auth/../system/reset" would be judged by the rules of
// /api/v1/auth. So the path is normalised as nginx normalises it before it picks a
// location: the query cut off, percent escapes decoded, repeated slashes merged, "." and
// ".." segments resolved (escaped dots count as dots).
//
//   NormalizeRequestPath("/api/v1/%75sers//7/./x/..?limit=5")   // "/api/v1/users/7/"
//   NormalizeRequestPath("/api/v1/users%2F7")                   // refused
//   RawQuery("/ws/audits?token=ab&x=1")                         // "token=ab&x=1"
//
// A URI that does not normalise cleanly is refused (ErrUncleanURI): one that does not
// begin with "/", a "#" before the query (clients never send fragments), a raw control
// character, a malformed escape, an escaped "/" inside a segment (whose meaning nginx
// and the daemon's router could read differently), an escaped NUL, "?" or "#" (which
// would move the path's end), and a ".." that climbs above the root.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::edge::middleware {

inline const Error ErrUncleanURI = Error::New("uri does not normalise cleanly");

// The normalised path ("/" at least); a trailing slash is kept.
[[nodiscard]] Result<std::string> NormalizeRequestPath(std::string_view uri);

// The raw query of `uri`: after the first "?", up to a "#"; "" when there is none.
std::string_view RawQuery(std::string_view uri);

}  // namespace orvel::edge::middleware
