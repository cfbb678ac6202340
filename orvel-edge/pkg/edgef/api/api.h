// The daemon's own REST client: requests to the daemon's routes over its core socket
// "/run/orvel-edge/core.sock", as the daemon itself makes them (for example to read the
// device's serial number for its HTTPS certificate). Requests carry no acting-user
// headers, so the daemon serves them as the user "System".
//
//   api::Answer a = api::Request(nullptr, api::kOriginCore, "GET", "device/info/deviceinfo", "");
//   if (a.error) log.Error("failed to get serial number as CN:{}", *a.error);
//   // a.status 200, a.body {"data":{"serialNumber":...}}
//
// Origins name a base URL; the only one is kOriginCore ("http://_/api/v1" on the core
// socket, whose placeholder host the socket transport ignores). An origin not in the
// table has the empty base.
//
// Every call opens and closes its own connection; any thread may call at any time.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace orvel::edge::edgef::api {

inline constexpr std::string_view kOriginCore = "originCore";
// Without a context, a request gets one that ends after this.
inline constexpr std::chrono::seconds kDefaultDeadline{60};
// The client's own limit on one exchange.
inline constexpr std::chrono::seconds kClientTimeout{10};

// What a request gives back: the status (400 when the request could not be built, 500
// when it could not be sent or its answer not read), the body, and an error for every
// status outside 200..299.
struct Answer {
  int status = 0;
  std::string body;
  std::optional<Error> error;
};

// The base URL of `origin` ("" when unknown).
std::string OriginBase(std::string_view origin);

// Sends `method` on PathJoin(base of origin, path) with `body` and the header
// "Content-Type: application/json". `ctx` null: a context of kDefaultDeadline. A non-2xx
// answer keeps its status and body and gets the error GetErrorMessage(status, body).
[[nodiscard]] Answer Request(const Context* ctx, std::string_view origin, std::string_view method,
                             std::string_view path, std::string_view body);

// Joins the parts with "/" between them; a part that begins with "/" is joined to the
// one before it with nothing between them.
std::string PathJoin(std::initializer_list<std::string_view> parts);

// The text to report for a failed answer: for status 400 with an error envelope, its
// "error.message" without a leading "invalid input, err: "; otherwise the whole body.
std::string GetErrorMessage(int status, std::string_view body);

}  // namespace orvel::edge::edgef::api
