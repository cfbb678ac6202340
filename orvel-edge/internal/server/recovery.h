// The recovery stage of the daemon's router and the error envelope.
//
// Recovery runs the rest of the request's chain and turns what it throws into an
// answer, abandoning the rest of the chain:
//   - a text (std::string or const char*): 417 with {"error": {"code": 500, "message": text}};
//   - an HttpError: its status with {"error": {"code": Code(), "message": Error()}};
//   - anything else (a std::exception, an orvel::Error, any other value): a dump on
//     standard output ("panic recovered:\n\n" + the request line and headers, with
//     the values of Authorization and Cookie replaced by "*", + the failure's text +
//     "\n\n" + the handler thread's stack where the failure was caught (glibc
//     backtrace: the throwing frames are already unwound) + ESC "[0m"), then 500 with
//     {"message": "internal error"}.
// A crash that is not an exception (a null dereference, an abort) cannot be caught and
// ends the process as it would anywhere else.
//
//   router->Use(server::Recovery);    // before the routes it is to guard
//
// Stateless; safe from any thread.
//
// See also: the HTTP server is lib/web/server.h; the component serving the core
// socket is pkg/core/server/server.h.
#pragma once

#include <string>
#include <string_view>

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::server {

// Router middleware.
void Recovery(web::Context& c);

// Answers `status` with {"error": {"code": code, "message": message}}.
// The envelope's message never names the root directory that the daemon's fixed paths
// lie below (ORVEL_ROOT): a path in it reads as the device knows it, "/etc/hosts".
void WriteError(web::Response& res, int status, int code, std::string_view message);
void WriteError(web::Response& res, const HttpError& e);
// `message` with every path below the root directory written from the device's "/".
std::string WithoutRoot(std::string_view message);

// The request as the dump shows it: request line and headers in HTTP/1.1 form, names
// in canonical form, sorted, Authorization and Cookie values replaced by "*", the value
// of a query parameter "token" (in the target and in "X-Original-URI") by "*", no body.
std::string DumpRequest(const web::Request& req);

}  // namespace orvel::edge::server
