#include "tunvex/pkg/tunvex/mqtt/tls.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"

namespace orvel::tunvex::mqtt {
namespace {

using platform::testutil::TestPki;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::ScratchDir("tunvex-tls");
    auto pki = platform::testutil::MakeTestPki(dir_->path());
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    pki_ = new TestPki(*pki);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  Configuration Conf() const {
    Configuration c;
    c.server = "127.0.0.1:8883";
    c.certificateOverTLS = true;
    c.insecureSkipVerify = true;
    c.certificate.rootCaCertFile = pki_->ca_cert;
    return c;
  }
  util::Logger log_ = util::LogNew(true, [](std::string_view) {});
  static testutil::ScratchDir* dir_;
  static TestPki* pki_;
};
testutil::ScratchDir* TlsTest::dir_ = nullptr;
TestPki* TlsTest::pki_ = nullptr;

// A key with legacy PEM encryption, made once for the pass phrase "tunnel-secret". A wrong
// pass phrase is told by the padding of what it decrypts, which about one wrong pass
// phrase in 256 gets right by chance; the key then fails to parse instead. A key made
// afresh would make the outcome of "wrong" a matter of chance; with this one, "wrong"
// fails the padding and "wrong-21" passes it, every time.
constexpr char kFixedLegacyKey[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-256-CBC,D4750893ED79217F22E9E5370DB6515E\n"
    "\n"
    "+dELEcyHPhlL6R+4EyLI5qoQ84adGtc1S3ALemkJTujnifwim1jnH85KGIGWYVIP\n"
    "CfJzNcdSXlj7uZ7zMHlCRT3wPobsj3BykOYrV13FRnB7n8Cb7l31+gLinPulhzGI\n"
    "uJ73/WMtBUf3l9d5XyWiVNeznziP1HTZ85X2UdD4kB0=\n"
    "-----END EC PRIVATE KEY-----\n";

TEST_F(TlsTest, ClientKeyPairs) {
  const std::string garbage = dir_->path() + "/garbage.pem";
  testutil::WriteFile(garbage, "no pem here\n");
  const std::string fixed = dir_->path() + "/fixed-legacy.key";
  testutil::WriteFile(fixed, kFixedLegacyKey);
  struct Case {
    std::string name, cert, key, password, error;  // error empty: accepted
  } cases[] = {
      {"plain key", pki_->client_cert, pki_->client_key, "", ""},
      {"legacy encrypted key", pki_->client_cert, pki_->client_key_legacy, pki_->client_key_password, ""},
      {"wrong pass phrase", pki_->client_cert, fixed, "wrong", "x509: decryption password incorrect"},
      {"wrong pass phrase with a padding right by chance", pki_->client_cert, fixed, "wrong-21",
       "tls: failed to parse private key"},
      {"pass phrase for a plain key", pki_->client_cert, pki_->client_key, "secret", "x509: no DEK-Info header in block"},
      {"encrypted key without pass phrase", pki_->client_cert, pki_->client_key_legacy, "",
       "tls: failed to parse private key"},
      {"key of another certificate", pki_->client_cert, pki_->server_key, "", "tls: private key does not match public key"},
      {"missing key file", pki_->client_cert, "/nonexistent.key", "", "open /nonexistent.key: no such file or directory"},
      {"missing key file, pass phrase", pki_->client_cert, "/nonexistent.key", "x",
       "open /nonexistent.key: no such file or directory"},
      {"missing certificate", "/nonexistent.crt", pki_->client_key, "", "open /nonexistent.crt: no such file or directory"},
      {"key file without PEM", pki_->client_cert, garbage, "", "tls: failed to find any PEM data in key input"},
      {"key file without PEM, pass phrase", pki_->client_cert, garbage, "x", "tls: no PEM data in key file " + garbage},
      {"certificate file without PEM", garbage, pki_->client_key, "",
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const Case& c : cases) {
    Configuration conf = Conf();
    conf.certificate.caCertFile = c.cert;
    conf.certificate.caPkFile = c.key;
    conf.certificate.pkPassword = c.password;
    auto ctx = GetTLS(conf, log_);
    if (c.error.empty()) {
      EXPECT_TRUE(ctx.has_value()) << c.name << ": " << ctx.error().message();
    } else {
      ASSERT_FALSE(ctx.has_value()) << c.name;
      EXPECT_EQ(ctx.error().message(), c.error) << c.name;
    }
  }
  // Without both files no client certificate is used, and an unreadable root file is
  // passed over.
  Configuration only_cert = Conf();
  only_cert.certificate.caCertFile = pki_->client_cert;
  only_cert.certificate.rootCaCertFile = "/nonexistent-root.pem";
  EXPECT_TRUE(GetTLS(only_cert, log_).has_value());
}

TEST_F(TlsTest, RootPreCheckFailsOnlyWhenBothRunsReportAMismatch) {
  testutil::ScratchDir bin("tunvex-openssl");
  const std::string calls = bin / "calls";
  // A stand-in for openssl: reports a mismatch for the runs named in MISMATCH_ON.
  testutil::WriteFile(bin / "openssl",
                      "#!/bin/sh\necho \"$*\" >> '" + calls +
                          "'\ncase \" $MISMATCH_ON \" in *\" $2 \"*) echo 'error 64 at 0 depth lookup: IP address "
                          "mismatch';; esac\nexit 2\n",
                      0755);
  const std::string path = bin.path() + ":" + std::getenv("PATH");
  testutil::ScopedEnv env_path("PATH", path.c_str());

  Configuration conf = Conf();
  conf.insecureSkipVerify = false;
  conf.server = "10.1.2.3:8883";
  {
    testutil::ScopedEnv both("MISMATCH_ON", "-verify_ip -verify_hostname");
    auto ctx = GetTLS(conf, log_);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_TRUE(ctx.error().Is(ErrInsecureRootCa));
    EXPECT_EQ(ctx.error().message(), "root ca certificate is invalid(Insecure)");
    EXPECT_EQ(testutil::ReadFile(calls), "verify -verify_ip 10.1.2.3 " + pki_->ca_cert + "\nverify -verify_hostname 10.1.2.3 " +
                                             pki_->ca_cert + "\n");
  }
  {
    testutil::ScopedEnv one("MISMATCH_ON", "-verify_ip");
    EXPECT_TRUE(GetTLS(conf, log_).has_value());
  }
  {
    testutil::ScopedEnv both("MISMATCH_ON", "-verify_ip -verify_hostname");
    conf.insecureSkipVerify = true;  // no pre-check at all
    EXPECT_TRUE(GetTLS(conf, log_).has_value());
    conf.insecureSkipVerify = false;
    conf.certificate.rootCaCertFile = "";  // nothing to check
    EXPECT_TRUE(GetTLS(conf, log_).has_value());
  }
}

TEST_F(TlsTest, OneFixedProtocolVersion) {
  struct Case {
    std::string configured;
    int version;
  } cases[] = {
      {"", TLS1_2_VERSION},    {"1.2", TLS1_2_VERSION}, {"TLS1.3", TLS1_2_VERSION}, {"1.3 ", TLS1_2_VERSION},
      {"1.3", TLS1_3_VERSION}, {"1.1", TLS1_1_VERSION}, {"1.0", TLS1_VERSION},
  };
  SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
  const int system_level = SSL_CTX_get_security_level(fresh);
  SSL_CTX_free(fresh);
  for (const Case& c : cases) {
    Configuration conf = Conf();
    conf.tlsVersion = c.configured;
    auto ctx = GetTLS(conf, log_);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), c.version) << c.configured;
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), c.version) << c.configured;
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER) << c.configured;
    // The oldest versions do not lower the system's security level.
    EXPECT_EQ(SSL_CTX_get_security_level(ctx->get()), system_level) << c.configured;
  }
}

}  // namespace
}  // namespace orvel::tunvex::mqtt
