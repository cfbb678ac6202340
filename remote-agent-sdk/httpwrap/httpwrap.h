// httpwrap: the SDK's JSON-over-HTTPS requests to the cloud (enrolment, registration), and the
// request function that applications of the SDK use for their own cloud requests.
//
//   auto r = httpwrap::HTTPRequest("POST", "https://vrk.example/api/v1/devices/enrollments", body,
//                                  {{"authorization", "Bearer " + token}}, /*tlsVerify=*/true, ca_pem);
//   if (r.err) ...      // r.status 400 with no answer at all, else the server's status
//   else Use(r.body);   // a 2xx answer
//
//   // Registration's mutual TLS: the system's roots plus the cloud's CA, a client key pair.
//   auto a = httpwrap::Do({.method = "POST", .url = url},
//                         {.ca_pem = ca, .system_roots = true, .cert_pem = crt, .key_pem = key});
//
// HTTPS only, HTTP/1.1, one connection per call, no proxy, no redirects followed (a 3xx
// answer is returned as it is), TLS 1.2 or later. The server is verified against the
// roots of TlsOptions (its name, or its IP address when the URL holds one) unless
// `verify` is false. Every call is bounded in time (the whole exchange) and in the size
// of the answer it reads. Errors read as the peers' own client words them:
//   Post "https://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
//   Post "https://h/x": tls: failed to verify certificate: x509: unable to get local issuer certificate
//   Post "https://h/x": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
// (the last one Is(ErrDeadlineExceeded)).
//
// Calls are independent and may run on several threads at once; each holds its caller's
// thread until the answer is read. The process must ignore SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvel::sdk::httpwrap {

struct TlsOptions {
  // Check the server's certificate chain and name.
  bool verify = true;
  // PEM certificates to trust; blocks that are not certificates are passed over.
  std::string ca_pem{};
  // Trust the system's store as well. Without it, `ca_pem` is the only trust anchor.
  bool system_roots = true;
  // The client's certificate (leaf first, then its chain) and private key, PEM; both
  // empty: no client certificate is sent.
  std::string cert_pem{};
  std::string key_pem{};
};

struct Request {
  std::string method = "GET";
  std::string url{};  // "https://host[:port]/path?query"
  std::string payload{};
  // Sent in this order after any set by the call itself; names are sent as given.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The whole exchange: resolving, connecting, the handshake, the request and the answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // A longer answer body is not read: `body_error` says so.
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

struct Answer {
  int status = 0;
  std::string body{};
  // The answer's head arrived but its body could not be read whole (cut off, too large,
  // malformed); `body` is then empty.
  std::optional<Error> body_error{};
};

// What building a request checks before anything is sent: the method and the form of the
// URL (scheme, port, characters), worded as the peers' client words it
// ("parse \"https://a b/x\": invalid character \" \" in URL"). A URL without a host
// passes here; Do refuses it ("http: no Host in request URL").
[[nodiscard]] Status CheckRequest(const Request& req);

// Whether a client certificate (PEM, leaf first) and a private key (PEM, unencrypted)
// form a usable pair: "tls: failed to find any PEM data in certificate input",
// "... in key input", "tls: private key does not match public key".
[[nodiscard]] Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Sends one request and reads the answer. Fails when no answer arrived: the request
// could not be built (bad URL, method or header), the TLS settings are unusable, or
// connecting, the handshake, sending or reading the head failed or ran out of time.
[[nodiscard]] Result<Answer> Do(const Request& req, const TlsOptions& tls);

// The result of HTTPRequest: an error travels with the status and body it came with.
struct HTTPResponse {
  int status = 0;
  std::string body{};
  std::optional<Error> err{};
};

// The SDK's request function. "Content-Type: application/json" is sent, then each entry
// of `headers` under its canonical name ("authorization" goes as "Authorization"). `ca`
// not empty: its certificates are the only trust anchors; empty: the system's store.
// No client certificate is sent. Results:
//   no answer (see Do)                   (400, "", that error); the 400 is not the server's
//   2xx                                  (status, body, none)
//   other status, body unreadable        (status, "", "code: %d")
//   other status                         (status, body, "code:%d, msg:%s")
// A 2xx answer whose body cannot be read whole is a failure too: (status, "", the read
// error), so a cut-off answer is never taken for a complete one.
[[nodiscard]] HTTPResponse HTTPRequest(std::string_view method, std::string_view url, std::string_view payload,
                                       const std::map<std::string, std::string>& headers, bool tlsVerify,
                                       std::string_view ca,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                       std::size_t max_body_bytes = std::size_t{1} << 20);

// The canonical form of a header name: the first letter and every letter after a "-"
// in upper case, the others in lower case ("content-type" -> "Content-Type"); a name
// holding a byte that cannot be in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace orvel::sdk::httpwrap
