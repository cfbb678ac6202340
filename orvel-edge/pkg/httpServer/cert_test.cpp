// The self-signed certificate read back with OpenSSL, and its common name from the
// daemon's own device-information resource.
#include "orvel-edge/pkg/httpServer/cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::httpserver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// "IP:1.2.3.4" and "DNS:name" entries, in order.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      const unsigned char* p = ASN1_STRING_get0_data(gn->d.iPAddress);
      char text[64];
      ::inet_ntop(ASN1_STRING_length(gn->d.iPAddress) == 4 ? AF_INET : AF_INET6, p, text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Serial(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

CertificateOptions Fixed(std::string cn) {
  CertificateOptions o;
  o.common_name = [cn] { return cn; };
  return o;
}

TEST(SelfSignedCertificateTest, FieldsExtensionsAndKey) {
  auto key = newECDSAPrivateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_THAT(key->pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));

  auto pem = newECDSAPublicKey({"192.168.1.5", "not-an-address", "127.0.0.1", "fe80::1"}, *key, Fixed("TQX0001"));
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_THAT(*pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  X509Ptr cert = ParseCertificate(*pem);
  ASSERT_TRUE(cert);

  EXPECT_EQ(NameText(X509_get_subject_name(cert.get())), "CN=TQX0001,O=Orvel Inc.,L=Taipei,ST=Taiwan,C=TW");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_THAT(AltNames(cert.get()), ElementsAre("IP:192.168.1.5", "IP:127.0.0.1", "IP:fe80::1", "DNS:localhost"));
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Self-signed by the key it carries, with the key's public half.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(EVP_PKEY_eq(pub, key->key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 256);

  // A server's certificate, not a CA.
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
}

TEST(SelfSignedCertificateTest, ValidityIsADayBeforeTo823DaysAfterIssue) {
  auto key = newECDSAPrivateKey();
  ASSERT_TRUE(key);
  CertificateOptions o = Fixed("");
  o.now = [] { return std::chrono::sys_days(std::chrono::year{2026} / 5 / 10) + std::chrono::hours(12); };
  auto pem = newECDSAPublicKey({"10.0.0.2"}, *key, o);
  ASSERT_TRUE(pem) << pem.error().message();
  X509Ptr cert = ParseCertificate(*pem);
  EXPECT_EQ(TimeText(X509_get0_notBefore(cert.get())), "2026-05-09T12:00:00Z");
  EXPECT_EQ(TimeText(X509_get0_notAfter(cert.get())), "2028-08-10T12:00:00Z");
  // No serial number to name: no common name at all.
  EXPECT_EQ(NameText(X509_get_subject_name(cert.get())), "O=Orvel Inc.,L=Taipei,ST=Taiwan,C=TW");
}

TEST(SelfSignedCertificateTest, EveryIssueHasItsOwnKeyAndSerial) {
  auto k1 = newECDSAPrivateKey(), k2 = newECDSAPrivateKey();
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(k1->pem, k2->pem);
  X509Ptr c1 = ParseCertificate(*newECDSAPublicKey({}, *k1, Fixed("a")));
  X509Ptr c2 = ParseCertificate(*newECDSAPublicKey({}, *k2, Fixed("a")));
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(Serial(c1.get()), Serial(c2.get()));
  EXPECT_THAT(AltNames(c1.get()), ElementsAre("DNS:localhost"));
}

TEST(SelfSignedCertificateTest, ACommonNameTheSubjectCannotHoldFailsTheCertificate) {
  auto key = newECDSAPrivateKey();
  ASSERT_TRUE(key);
  auto pem = newECDSAPublicKey({}, *key, Fixed(std::string(65, 'x')));
  ASSERT_FALSE(pem);
  EXPECT_THAT(pem.error().message(), StartsWith("x509: invalid subject CN"));
}

TEST(CommonNameTest, SerialNumberFromTheDaemonsOwnResource) {
  testutil::ScratchDir root;
  testutil::ScopedEnv env("ORVEL_ROOT", root.path().c_str());
  EXPECT_EQ(GetCommonName(), "");  // nothing listens: logged, and no name

  auto router = std::make_shared<web::Router>();
  std::string answer = R"({"data":{"serialNumber":"TQX0042","modelName":"KRT3"}})";
  router->GET("/api/v1/device/info/deviceinfo", [&](web::Context& c) { c.res.Data(200, "application/json", answer); });
  std::filesystem::create_directories(root / "run/orvel-edge");
  web::Server server(*router);
  ASSERT_TRUE(server.Listen(root / "run/orvel-edge/core.sock"));
  std::jthread serving([&] { (void)server.Serve(); });

  EXPECT_EQ(GetCommonName(), "TQX0042");
  answer = R"({"data":{"modelName":"KRT3"}})";
  EXPECT_EQ(GetCommonName(), "");
  answer = R"({"data":{"serialNumber":42}})";
  EXPECT_EQ(GetCommonName(), "42");
  answer = "not json";
  EXPECT_EQ(GetCommonName(), "");
  server.Shutdown(0ms);
}

}  // namespace
}  // namespace orvel::edge::httpserver
