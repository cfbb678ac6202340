// What one client address holds of nginx's connections, through the real nginx: its
// connections that send no TLS handshake and those that stop within a request header are
// held only up to the address's bound, counted from accept, and only for a short time;
// the connection beyond the bound is closed at once while another address is served.
// And what nginx refuses by itself, before any route is found, comes in the daemon's
// error envelope. Real OS accounts in an account sandbox, nginx on 443 in a network
// namespace of the test's own.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "tests/e2e/https_access_fixture.h"

namespace orvel::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kPerAddress = 64;  // an address's connections at once, from accept

// From 127.0.0.1: opens `silent` TCP connections that send nothing and `partial` TLS
// connections that send part of a request header, then one more TCP connection (the
// probe), reads whether nginx closed the probe (it sends nothing on it otherwise), pings
// from 127.0.0.2, and counts the others still open after both. Then waits until nginx
// has closed every held connection, and pings from 127.0.0.1 again. Prints one JSON
// object:
// {"probeClosed", "otherStatus", "openMeanwhile", "heldLongest", "allClosed", "afterStatus"}
// (heldLongest: the longest time, in seconds, that nginx kept a held connection).
constexpr const char* kHolder = R"PY(
import json, select, socket, ssl, sys, time
port, silent, partial = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def connect(source):
    raw = socket.socket()
    raw.bind((source, 0))
    raw.connect(("127.0.0.1", port))
    return raw
def ping(source):
    try:
        s = ctx.wrap_socket(connect(source))
        s.settimeout(60)
        s.sendall(b"GET /api/_/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b"".join(iter(lambda: s.recv(65536), b""))  # to the end
        return int(answer.split(b" ")[1])
    except (OSError, ValueError, IndexError):
        return 0
def closed(s):
    # Nothing comes on a held connection but its end (EOF or a reset), and on a TLS one
    # the server's session tickets.
    try:
        if not select.select([s], [], [], 0)[0]:
            return False
        s.setblocking(False)
        return not s.recv(1)
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except OSError:
        return True
held = []
for _ in range(partial):
    s = ctx.wrap_socket(connect("127.0.0.1"))
    s.sendall(b"GET /api/_/ping HTTP/1.1\r\nHost: x\r\n")
    held.append((s, time.monotonic()))
for _ in range(silent):
    held.append((connect("127.0.0.1"), time.monotonic()))
result = {}
probe = connect("127.0.0.1")
probe.settimeout(60)
try:
    result["probeClosed"] = probe.recv(1) == b""
except OSError:
    result["probeClosed"] = True
result["otherStatus"] = ping("127.0.0.2")
result["openMeanwhile"] = sum(not closed(s) for s, _ in held)
longest, deadline = 0.0, time.monotonic() + 120
while held and time.monotonic() < deadline:
    for entry in list(held):
        if closed(entry[0]):
            longest = max(longest, time.monotonic() - entry[1])
            held.remove(entry)
    time.sleep(0.05)
result["heldLongest"] = longest
result["allClosed"] = not held
result["afterStatus"] = ping("127.0.0.1")
print(json.dumps(result))
)PY";

class ConnectionBoundsTest : public HttpsAccessTest {};

// One address's connections that never finish a TLS handshake or a request header: the
// bound's worth are held, for a short time each, the next is closed at once, and
// another address is answered meanwhile; once nginx has closed them, the address is
// served again. nginx's log and the daemon name the true client address.
TEST_F(ConnectionBoundsTest, OneAddresssUnfinishedConnectionsAreHeldOnlyUpToItsBound) {
  std::string out;
  ASSERT_EQ(testutil::RunCommand({"python3", "-c", kHolder, std::to_string(nginx_->port()),
                                  std::to_string(kPerAddress / 2), std::to_string(kPerAddress / 2)},
                                 &out),
            0)
      << out;
  const json r = json::parse(out, nullptr, false);
  ASSERT_TRUE(r.is_object()) << out;
  EXPECT_TRUE(r["probeClosed"].get<bool>()) << out;
  EXPECT_EQ(r["otherStatus"], 200) << out;
  EXPECT_EQ(r["openMeanwhile"], kPerAddress) << out;
  EXPECT_TRUE(r["allClosed"].get<bool>()) << out;
  // A handshake, and a header, each have 10 s: far from the minute they once had.
  EXPECT_LT(r["heldLongest"].get<double>(), 40) << out;
  EXPECT_EQ(r["afterStatus"], 200) << out;

  // nginx writes its log at least once a second.
  std::string log;
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return (log = dev_.ReadFile("/var/log/nginx/access.log")).find("127.0.0.2 - - [") != std::string::npos; },
      30s))
      << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("unix:")));
}

// Sends each of the requests given ("tls" or "plain", then the request's bytes with
// "\r\n" written out) on a connection of its own, reads the answer up to the
// connection's end (nginx closes after each of its refusals) and prints, for each, one
// JSON line: {"status", "contentType", "body"}.
constexpr const char* kRawRequests = R"PY(
import json, socket, ssl, sys
port, requests = int(sys.argv[1]), sys.argv[2:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
for r in requests:
    kind, _, text = r.partition(" ")
    s = socket.create_connection(("127.0.0.1", port))
    if kind == "tls":
        s = ctx.wrap_socket(s)
    s.settimeout(60)
    s.sendall(text.replace("\\r\\n", "\r\n").encode())
    answer = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
    except OSError:
        pass
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    ctype = [l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("content-type:")]
    status = int(lines[0].split(" ")[1]) if lines[0].startswith("HTTP/") else 0
    print(json.dumps({"status": status, "contentType": ctype[0] if ctype else "", "body": body.decode("latin-1")}))
)PY";

// What nginx refuses by itself, without a route, a client reads as any error of the
// daemon's: a JSON envelope with the status as its code.
TEST_F(ConnectionBoundsTest, NginxsOwnRefusalsComeInTheErrorEnvelope) {
  const std::string long_uri = "/api/_/ping?" + std::string(9000, 'a');
  const std::string big_header = "X-Big: " + std::string(9000, 'a');
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"TRACE", "tls TRACE /api/_/ping HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", 405, "method not allowed"},
      {"CONNECT", "tls CONNECT /api/_/ping HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", 405, "method not allowed"},
      {"a URI too long", "tls GET " + long_uri + " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", 414, "request URI is too long"},
      {"a header too large", "tls GET /api/_/ping HTTP/1.1\\r\\nHost: x\\r\\n" + big_header + "\\r\\n\\r\\n", 400,
       "bad request"},
      {"a malformed request line", "tls GET /api/_/ping nonsense\\r\\n\\r\\n", 400, "bad request"},
      {"plain HTTP", "plain GET /api/_/ping HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", 400, "bad request"},
  };
  std::vector<std::string> argv = {"python3", "-c", kRawRequests, std::to_string(nginx_->port())};
  for (const Case& c : cases) argv.push_back(c.request);
  std::string out;
  ASSERT_EQ(testutil::RunCommand(argv, &out), 0) << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.what << ": " << out;
    const json a = json::parse(line, nullptr, false);
    ASSERT_TRUE(a.is_object()) << c.what << ": " << line;
    EXPECT_EQ(a["status"], c.status) << c.what << ": " << line;
    EXPECT_EQ(a["contentType"], "application/json") << c.what << ": " << line;
    EXPECT_EQ(json::parse(a["body"].get<std::string>(), nullptr, false),
              (json{{"error", {{"code", c.status}, {"message", c.message}}}}))
        << c.what << ": " << line;
  }
  // The refused requests are logged with their client's address (nginx writes its log
  // at least once a second).
  std::string log;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        log = dev_.ReadFile("/var/log/nginx/access.log");
        return std::ranges::all_of(cases, [&](const Case& c) {
          return log.find("\" " + std::to_string(c.status) + " ") != std::string::npos;
        });
      },
      30s))
      << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("unix:")));
}

}  // namespace
}  // namespace orvel::e2e
