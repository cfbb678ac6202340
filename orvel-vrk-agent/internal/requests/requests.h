// The agent's one HTTP client of the device management daemon, over the daemon's Unix
// socket "/run/orvel-edge/core.sock": request options, the checks every answer must pass
// before use, and the generic request that decodes an answer's "data" into a record.
//
//   auto r = requests::Get<edge_model::HostnameResp>(std::string(requests::kBaseURL) + "/device/info/hostname");
//   if (!r.value) return Fail(Wrap(r.value.error(), "...: {}, status code: {}", r.value.error(), r.status));
//   use(r.value->Hostname);
//
//   auto opt = requests::WithJSON(edge_model::SecuritySettingsResp{"none"});
//   auto p = requests::Patch<edge_model::SecuritySettingsResp>(url, *opt);
//
// Every call returns the decoded record, the HTTP status (0 when no answer arrived) and
// an error, and is tried once: callers that want another try make it themselves. An
// answer is checked before its status is looked at (not empty, at most 10 MiB, valid
// UTF-8 without NUL bytes, one JSON value, and an object must have "data"), so the
// daemon's error answers, which carry no "data", fail the checks with the daemon's
// status. No credentials are sent.
//
// The client is made at the first call and lives for the process; it keeps up to 10
// idle connections for reuse. All functions are safe from any thread at once; the
// process must ignore SIGPIPE.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"

namespace orvel::agent::requests {

inline constexpr char kSocketPath[] = "/run/orvel-edge/core.sock";
// Every endpoint but the ping lies below this; paths are appended as they are. The host
// "_" is a placeholder, sent as Host and otherwise meaningless: the socket is always dialled.
inline constexpr std::string_view kBaseURL = "http://_/api/v1";
inline constexpr std::string_view kPingURL = "http://_/api/_/ping";
// The largest answer accepted (10 MiB); one byte more fails the checks.
inline constexpr size_t kMaxResponseBytes = 10485760;
// JSON nested deeper than this is refused before it is decoded.
inline constexpr size_t kMaxJsonDepth = 10000;

// What a request carries besides method and URL; the zero option has no body.
struct RequestOption {
  std::string Body;
  std::string ContentType;  // empty: no Content-Type header
};

// `data` as a JSON body ("application/json"). A value JSON cannot carry (a number that
// is not finite) fails with "failed to marshal JSON: %w".
[[nodiscard]] Result<RequestOption> WithJSON(const nlohmann::ordered_json& data);
// A record with its JSON form (`ToJson`, found beside the record).
template <class T>
[[nodiscard]] Result<RequestOption> WithJSON(const T& data) {
  return WithJSON(nlohmann::ordered_json(ToJson(data)));
}

// A multipart form with a fresh random boundary: one file part (form field `fieldName`,
// file name `filename`, type "application/octet-stream", content `file`), then a plain
// field for each entry of `fields`.
RequestOption WithMultipartAndFields(std::string_view fieldName, std::string_view filename, std::string_view file,
                                     const std::map<std::string, std::string>& fields);
RequestOption WithMultipart(std::string_view fieldName, std::string_view filename, std::string_view file);

// The checks of an answer body, the first failing one deciding: "empty response body",
// "response too large: %d bytes (max: %d)", "response contains invalid UTF-8 encoding",
// "response contains null bytes", "invalid JSON syntax: %w", and for an object without
// "data": "missing required 'data' field in response, raw data: %v" (the object printed
// as map[key:value ...]). Any other JSON value passes.
[[nodiscard]] Status validateResponseBody(std::string_view body);

// "data" of an answer whose record does not matter (the ping, the reboot): any value.
struct AnyData {
  nlohmann::json Data;
};
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, AnyData& out);

// What a request returns: the decoded record (the zero record when the answer had a
// status outside 200 to 299 without an error) or the error, and the answer's status (0
// when no answer arrived).
template <class T>
struct [[nodiscard]] Response {
  Result<T> value;
  int status = 0;
};

namespace detail {

// An answer sent, read and checked, up to the decoding.
struct Checked {
  int status = 0;
  std::optional<Error> err{};
  nlohmann::json doc{};  // the answer's JSON value, for a 2xx answer without error
};

// Steps of a request up to the decoding: the URL, the exchange, the body's checks, the
// failure of a status of 400 or above.
[[nodiscard]] Checked Exchange(std::string_view method, std::string_view urlStr, const RequestOption& opt);

}  // namespace detail

template <class T>
Response<T> doRequest(std::string_view method, std::string_view urlStr, const RequestOption& opt) {
  detail::Checked c = detail::Exchange(method, urlStr, opt);
  if (c.err) return {Fail(std::move(*c.err)), c.status};
  if (c.status < 200 || c.status > 299) return {T{}, c.status};
  Result<T> data = edge_model::DecodeDataValue<T>(c.doc);
  if (!data) return {Fail(Wrap(data.error(), "failed to decode response: {}", data.error())), c.status};
  return {std::move(data), c.status};
}

template <class T>
Response<T> Get(std::string_view urlStr) {
  return doRequest<T>("GET", urlStr, RequestOption{});
}
template <class T>
Response<T> Post(std::string_view urlStr, const RequestOption& opt) {
  return doRequest<T>("POST", urlStr, opt);
}
template <class T>
Response<T> Patch(std::string_view urlStr, const RequestOption& opt) {
  return doRequest<T>("PATCH", urlStr, opt);
}

}  // namespace orvel::agent::requests
