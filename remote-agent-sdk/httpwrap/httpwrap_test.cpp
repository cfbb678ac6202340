/*
 * Runs the request functions against VrkCloud, an HTTPS server started anew for each test that
 * needs one, and checks header name forms on their own. The fixture owns a scratch directory and
 * the server; Url and Login aim requests at it, Script sets the answers of a route, and Requests
 * gives back what the server received. Tests can thus look at both ends: the result the caller
 * gets and, where nothing may be sent, an empty record on the server.
 */
#include "remote-agent-sdk/httpwrap/httpwrap.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "common/text_forms.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/vrk_cloud.h"

namespace orvel::sdk::httpwrap {
namespace {

using platform::testutil::VrkCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kLogin = "/api/vrk/login";
const std::string kLoginBody = R"({"email":"a@b.c","password":"pw"})";


class HttpwrapTest : public ::testing::Test {
 protected:
  // Writing to a connection the peer has closed raises SIGPIPE, whose default action would end the
  // whole test process; the library leaves this to its user.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  // A fatal failure here keeps the test body from running, so no test goes on without a server.
  void SetUp() override { ASSERT_TRUE(cloud_.ok()) << cloud_.error(); }

  std::string Url(const std::string& path) const { return "https://" + cloud_.Target() + path; }
  // An empty `ca` stands for the server's own CA, so a test of the system's roots has to call
  // HTTPRequest directly.
  HTTPResponse Login(bool verify = true, const std::string& ca = "") const {
    return HTTPRequest("POST", Url(kLogin), kLoginBody, {}, verify, ca.empty() ? cloud_.CaPem() : ca);
  }

  // Has to come before `cloud_`, whose initialiser uses it; members are destroyed in reverse
  // order, so the server goes first.
  testutil::ScratchDir dir_;
  VrkCloud cloud_{dir_ / "cloud", {"--token", "tok"}};
};

TEST(CanonicalHeaderKeyTest, Forms) {
  // "a--b" has two dashes in a row, "bad name" holds a space, which is no token character, and the
  // empty name takes the same unchanged path.
  const std::pair<std::string, std::string> cases[] = {
      {"authorization", "Authorization"}, {"content-type", "Content-Type"},
      {"X-AUTH-uid", "X-Auth-Uid"},       {"a--b", "A--B"},
      {"bad name", "bad name"},           {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST_F(HttpwrapTest, SendsJsonWithCanonicalHeadersAndReadsTheAnswer) {
  // The names are given in lower case so that the raw names recorded by the server show the
  // conversion.
  auto r = HTTPRequest("POST", Url(kLogin), kLoginBody, {{"x-trace", "1"}, {"authorization", "Bearer t"}}, true,
                       cloud_.CaPem());
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"]["token"], "tok");

  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], kLoginBody);
  EXPECT_EQ(reqs[0]["clientCN"], nullptr);  // no client certificate
  std::vector<std::string> names;
  for (const auto& h : reqs[0]["rawHeaders"]) names.push_back(h[0]);
  // A superset, since Host, Connection and Content-Length are sent too.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Content-Type", "Authorization", "X-Trace"}));
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer t");
}

TEST_F(HttpwrapTest, StatusesAndBodies) {
  struct Case {
    std::string script;
    int status;
    std::string body;
    std::string err;  // "" for none
  };
  // The 3000000-byte bodies exceed the default limit of 1048576. With status 500 that leaves
  // "code: 500" without a message part; with 200 the read error itself is returned.
  const Case cases[] = {
      {R"([{"status":201,"body":"made"}])", 201, "made", ""},
      {R"([{"status":404,"body":"gone"}])", 404, "gone", "code:404, msg:gone"},
      {R"([{"status":302,"body":""}])", 302, "", "code:302, msg:"},  // not followed
      {R"([{"status":500,"bodyBytes":3000000}])", 500, "", "code: 500"},
      {R"([{"status":200,"bodyBytes":3000000}])", 200, "", "http: response body larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    cloud_.Script("login", c.script);
    auto r = Login();
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.body, c.body) << c.script;
    EXPECT_EQ(r.err ? r.err->message() : "", c.err) << c.script;
  }
}

TEST_F(HttpwrapTest, NoAnswerIsStatus400WithTheCause) {
  // A port nothing listens on.
  const std::string url = "https://127.0.0.1:" + std::to_string(platform::testutil::FreePort()) + "/x";
  // The connection is refused before any TLS exchange, so the missing CA plays no part in the
  // result.
  auto r = HTTPRequest("POST", url, "{}", {}, true, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), StartsWith("Post " + Quote(url) + ": dial tcp 127.0.0.1:"));
  EXPECT_THAT(r.err->message(), HasSubstr("connect: connection refused"));

  // The server drops the connection instead of answering; ReadHead words that as "EOF", and
  // without a status the result is 400.
  cloud_.Script("login", R"([{"hangup":true}])");
  r = Login();
  EXPECT_EQ(r.status, 400);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), HasSubstr(": EOF"));
}

TEST_F(HttpwrapTest, RequestsThatCannotBeBuiltAreNotSent) {
  const std::pair<std::string, std::map<std::string, std::string>> cases[] = {
      {"http://" + cloud_.Target() + kLogin, {}},          // HTTPS only
      {"https://" + kLogin, {}},                           // no host
      {"https://" + cloud_.Target() + ":x" + kLogin, {}},  // bad port
      {Url(kLogin), {{"x-a", "v\r\nInjected: 1"}}},        // header splitting
      {Url(kLogin), {{"bad name", "v"}}},
  };
  // Each case fails in DoRequest before an Exchange is built. In the third URL the text after the
  // last colon of the authority is "x", which is not a port number.
  for (const auto& [url, headers] : cases) {
    auto r = HTTPRequest("POST", url, "{}", headers, true, cloud_.CaPem());
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_TRUE(r.err) << url;
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(HttpwrapTest, ServerCertificateIsChecked) {
  // A second, unrelated CA: well formed, but not the issuer of the server's certificate.
  ASSERT_TRUE(VrkCloud::MakeCerts(dir_ / "other"));
  const std::string other_ca = testutil::ReadFile(dir_ / "other/ca.crt");

  auto r = Login(true, other_ca);
  EXPECT_EQ(r.status, 400);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), HasSubstr("tls: failed to verify certificate: x509: "));

  // Without a CA the system's roots serve, which do not know the test's CA.
  r = HTTPRequest("POST", Url(kLogin), kLoginBody, {}, true, "");
  // Falls back to an empty text, so an unexpected success fails the match instead of reading an
  // empty optional.
  EXPECT_THAT(r.err ? r.err->message() : "", HasSubstr("tls: failed to verify certificate"));

  // The wrong CA is passed on purpose: with verification off it must make no difference.
  r = Login(/*verify=*/false, other_ca);  // VerifySkip
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status, 200);

  // Any name the certificate holds passes (it names localhost and 127.0.0.1).
  r = HTTPRequest("POST", "https://localhost:" + std::to_string(cloud_.port()) + kLogin, kLoginBody, {}, true,
                  cloud_.CaPem());
  EXPECT_FALSE(r.err) << r.err->message();
}

// Needs a server of its own, whose certificate names cloud.example while the URL uses the address
// from Target. The right CA is given, so the name is what gets refused.
TEST(HttpwrapNameTest, CertificateForAnotherNameIsRefused) {
  testutil::ScratchDir dir;
  VrkCloud cloud(dir / "cloud", {"--server-name", "cloud.example"});
  ASSERT_TRUE(cloud.ok()) << cloud.error();
  auto r = HTTPRequest("POST", "https://" + cloud.Target() + kLogin, kLoginBody, {}, true, cloud.CaPem());
  EXPECT_EQ(r.status, 400);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), HasSubstr("tls: failed to verify certificate: x509: "));
  // The handshake fails before the request is written, so the server has nothing to record.
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(HttpwrapTest, TimeLimitCoversTheWholeExchange) {
  cloud_.Script("login", R"([{"delay":5}])");
  const auto start = std::chrono::steady_clock::now();
  auto r = HTTPRequest("POST", Url(kLogin), kLoginBody, {}, true, cloud_.CaPem(), std::chrono::milliseconds(300));
  // The limit is 300 ms; the bound of 4 s leaves room for a slow machine and still shows that the
  // call did not sit out the delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(r.status, 400);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrDeadlineExceeded)) << r.err->message();
  EXPECT_THAT(r.err->message(),
              HasSubstr("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
}

TEST_F(HttpwrapTest, ClientCertificateForMutualTls) {
  cloud_.Script("enrollments", "[]");
  auto e = HTTPRequest("POST", Url("/api/v1/devices/enrollments"), R"({"modelName":"M","serialNumber":"SN-7"})",
                       {{"authorization", "Bearer tok"}}, true, cloud_.CaPem());
  ASSERT_FALSE(e.err) << e.err->message();
  auto data = nlohmann::json::parse(e.body)["data"];

  // The enrolment's answer supplies the key pair. `system_roots` keeps its default of true, so the
  // CA is added to the system's store here instead of replacing it.
  auto a = Do({.method = "POST", .url = Url("/api/v1/devices/registrations")},
              {.ca_pem = cloud_.CaPem(), .cert_pem = data["enrollmentCert"], .key_pem = data["enrollmentPK"]});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 200);
  // The last recorded request is the registration, and its client certificate carries the serial
  // number sent at enrolment.
  EXPECT_EQ(cloud_.Requests().back()["clientCN"], "SN-7");

  // A key that does not belong to the certificate is refused before connecting.
  auto other = HTTPRequest("POST", Url("/api/v1/devices/enrollments"), R"({"modelName":"M","serialNumber":"SN-8"})",
                           {{"authorization", "Bearer tok"}}, true, cloud_.CaPem());
  // The certificate of SN-7 with the key of SN-8: each loads by itself, so the comparison in
  // LoadKeyPair is what fails.
  auto bad = Do({.method = "POST", .url = Url("/api/v1/devices/registrations")},
                {.ca_pem = cloud_.CaPem(),
                 .cert_pem = data["enrollmentCert"],
                 .key_pem = nlohmann::json::parse(other.body)["data"]["enrollmentPK"]});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("tls: private key does not match public key"));
  // Neither input is PEM; the certificate is read first, so the error names it and not the key.
  auto none = Do({.method = "POST", .url = Url("/api/v1/devices/registrations")},
                 {.ca_pem = cloud_.CaPem(), .cert_pem = "not pem", .key_pem = "x"});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("tls: failed to find any PEM data in certificate input"));
}

}  // namespace
}  // namespace orvel::sdk::httpwrap
