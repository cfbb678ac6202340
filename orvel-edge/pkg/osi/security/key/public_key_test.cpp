/*
 * Checks key parsing and signature verification against keys, certificates and signatures from
 * TestKeys. The fixture writes one data file and an altered copy, and the tests stream them
 * through a file descriptor. Two tests are tables of cases that pin the exact refusals, and the
 * last one counts reads to prove that a refused key leaves the data untouched.
 */
#include "orvel-edge/pkg/osi/security/key/public_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/osi/security/key/test_keys.h"

namespace orvel::edge::osi::security::key {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

class PublicKeyTest : public ::testing::Test {
 protected:
  PublicKeyTest() {
    // Spans several read chunks and ends in a part of one.
    std::mt19937 gen(17);
    // 3 * 65536 + 1234 = 197842 bytes, so hashing takes three full chunks, a last one of 1234
    // bytes and then the read that returns zero. The fixed seed gives the same bytes on each run.
    std::string data(3 * 64 * 1024 + 1234, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    testutil::WriteFile(data_, data);
    // Flips a single bit and keeps the size, so only the content can make a signature fail.
    data[1000] ^= 1;
    testutil::WriteFile(altered_, data);
  }

  // Verifies `sig` over the file at `path` as an upload would be checked: streamed.
  Status VerifyFile(const std::string& path, std::string_view sig, std::string_view pem) {
    // A fresh descriptor for each check, because the one before was read to its end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Status st = VerifySignature(ReadFromFd(fd), sig, pem);
    ::close(fd);
    return st;
  }

  // The directory comes first, since the keys and both paths below are built from it, and the
  // constructor body then writes to those paths.
  testutil::ScratchDir dir_;
  testing::TestKeys keys_{dir_.path()};
  std::string data_ = dir_ / "data.bin";
  std::string altered_ = dir_ / "altered.bin";
};

TEST_F(PublicKeyTest, AcceptsRsaEcdsaEd25519WithTheirFingerprints) {
  for (auto [kind, want] : {std::pair{"rsa", KeyKind::kRSA}, std::pair{"ec", KeyKind::kECDSA},
                            std::pair{"ed25519", KeyKind::kEd25519}}) {
    SCOPED_TRACE(kind);
    auto key = ParsePublicKeyPEM(keys_.PublicPem(kind));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->kind(), want);
    const std::string fp = Fingerprint(key->der());
    EXPECT_EQ(fp, keys_.Fingerprint(kind));
    // 31 pairs with a colon and a last one without, all in upper case.
    EXPECT_THAT(fp, MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
  }
  // Text before the first block is skipped, a later block ignored.
  const std::string pem = "# build key, 2024\nissued by ops\n" + keys_.PublicPem("ec") + keys_.CertificatePem("rsa");
  auto key = ParsePublicKeyPEM(pem);
  ASSERT_TRUE(key) << key.error().message();
  // The certificate that follows belongs to the RSA key, so a match with the EC key's fingerprint
  // proves that the first block was used.
  EXPECT_EQ(Fingerprint(key->der()), keys_.Fingerprint("ec"));
}

TEST_F(PublicKeyTest, RefusesEveryOtherForm) {
  const std::string decode = "key format error: failed to decode PEM public key";
  const std::string unsupported = "key format error: unsupported public key type";
  const std::string parse = "key format error: failed to parse public key: ";
  const std::string spki = keys_.PublicPem("ec");
  // A good key's DER with two bytes after it.
  auto der = DecodePublicKeyPEM(spki);
  ASSERT_TRUE(der);
  // The explicit length 2 is needed because the literal contains a zero byte, at which a plain C
  // string would end.
  testutil::WriteFile(dir_ / "tail.der", *der + std::string("\x05\x00", 2));
  const std::string trailing = "-----BEGIN PUBLIC KEY-----\n" + keys_.OpenSSL({"base64", "-in", dir_ / "tail.der"}) +
                               "-----END PUBLIC KEY-----\n";
  // The expected message tells which step refuses: decode for a missing block or a wrong block
  // type, parse for bad DER, trailing bytes or the curve, unsupported for a key that parses but is
  // of another kind.
  struct Case {
    std::string name, pem, message;
  } cases[] = {
      {"pkcs1 rsa block", keys_.Pkcs1Pem(), decode},
      {"certificate", keys_.CertificatePem("ec"), decode},
      {"private key", testutil::ReadFile(keys_.PrivatePath("ed25519")), decode},
      {"no block", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA", decode},
      {"empty", "", decode},
      {"lower-case type", "-----BEGIN public key-----\nMAA=\n-----END public key-----\n", decode},
      {"x25519", keys_.PublicPem("x25519"), unsupported},
      {"ed448", keys_.PublicPem("ed448"), unsupported},
      {"not DER", "-----BEGIN PUBLIC KEY-----\naGVsbG8gd29ybGQ=\n-----END PUBLIC KEY-----\n", parse},
      {"trailing data", trailing, parse + "x509: trailing data after ASN.1 of public-key"},
      {"other curve", keys_.PublicPem("secp256k1"), parse + "x509: unsupported elliptic curve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParsePublicKeyPEM(c.pem);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Is(ErrKeyFormat));
    // The rest of this message is OpenSSL's own reason, so only the prefix is compared, along with
    // the fact that something follows it.
    if (c.message == parse) {
      EXPECT_THAT(key.error().message(), StartsWith(parse));
      EXPECT_GT(key.error().message().size(), parse.size());
    } else {
      EXPECT_EQ(key.error().message(), c.message);
    }
  }
}

TEST_F(PublicKeyTest, VerifiesSignaturesOverTheSha512Digest) {
  const std::string rsa = keys_.PublicPem("rsa"), ec = keys_.PublicPem("ec"), ed = keys_.PublicPem("ed25519");
  const std::string rsa_sig = keys_.Sign("rsa", data_), ec_sig = keys_.Sign("ec", data_);
  const std::string ed_sig = keys_.Sign("ed25519", data_);
  const std::string rsa_failed = "rsa signature verification failed: crypto/rsa: verification error";
  const std::string ec_failed = "ecdsa signature verification failed";
  const std::string ed_failed = "ed25519 signature verification failed";
  // An empty error means that the signature must verify. The refused cases mostly change one thing
  // against a good one: the data, the hash, the key or the signature's bytes. In the SHA-256
  // cases, for example, key and data are right and only the hash differs, and the truncated RSA
  // signature lacks just its first byte.
  struct Case {
    std::string name, file, sig, pem, error;
  } cases[] = {
      {"rsa", data_, rsa_sig, rsa, ""},
      {"ecdsa", data_, ec_sig, ec, ""},
      {"ed25519 over the digest", data_, ed_sig, ed, ""},
      {"rsa, altered data", altered_, rsa_sig, rsa, rsa_failed},
      {"ecdsa, altered data", altered_, ec_sig, ec, ec_failed},
      {"ed25519, altered data", altered_, ed_sig, ed, ed_failed},
      {"rsa signed with sha-256", data_, keys_.Sign("rsa", data_, "sha256"), rsa, rsa_failed},
      {"ecdsa signed with sha-256", data_, keys_.Sign("ec", data_, "sha256"), ec, ec_failed},
      {"ed25519 over the data itself", data_, keys_.Sign("ed25519", data_, "whole"), ed, ed_failed},
      {"another key's signature", data_, ec_sig, keys_.PublicPem("rsa"), rsa_failed},
      {"empty signature", data_, "", ec, ec_failed},
      {"truncated rsa signature", data_, rsa_sig.substr(1), rsa, rsa_failed},
      {"ecdsa signature with a trailing byte", data_, ec_sig + '\0', ec, ec_failed},
      {"key that is no key", data_, ec_sig, "nothing", "key format error: failed to decode PEM public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = VerifyFile(c.file, c.sig, c.pem);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // ASSERT stops here because the next line asks for an error, which a passing status does not
      // have.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }

  // A digest computed once serves any number of checks.
  int fd = ::open(data_.c_str(), O_RDONLY | O_CLOEXEC);
  // Hashing uses up the descriptor, but the digest is a value of its own, so the checks below need
  // no file.
  auto digest = Sha512(ReadFromFd(fd));
  ::close(fd);
  ASSERT_TRUE(digest);
  std::string hex;
  for (unsigned char b : *digest) hex += fmt::format("{:02x}", b);
  // With -r the openssl tool prints the digest first, in lower case; 64 bytes make 128 digits.
  EXPECT_EQ(keys_.OpenSSL({"dgst", "-sha512", "-r", data_}).substr(0, 128), hex);
  EXPECT_TRUE(VerifyDigestPEM(*digest, ed_sig, ed));
  EXPECT_TRUE(VerifyDigestPEM(*digest, rsa_sig, rsa));
  // An RSA signature given to an EC key is not a key error: the key parses, and the failure is
  // worded by the key's kind.
  EXPECT_EQ(VerifyDigestPEM(*digest, rsa_sig, ec).error().message(), ec_failed);
}

TEST_F(PublicKeyTest, DataIsReadOnlyForAKeyThatCanVerify) {
  int reads = 0;
  // Counts its calls and fails on each, so both the number of reads and the wrapping of a read
  // error can be checked.
  DataReader failing = [&reads](char*, size_t) -> Result<size_t> {
    ++reads;
    return Fail(Error::New("read upload: input/output error"));
  };
  // X25519 is a well-formed public key, but of a kind that is not accepted, so the refusal comes
  // before the reader is called.
  Status st = VerifySignature(failing, "sig", keys_.PublicPem("x25519"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key format error: unsupported public key type");
  EXPECT_EQ(reads, 0);

  // This key is accepted, so hashing starts and stops at the first failed read; the made-up
  // signature is never looked at.
  st = VerifySignature(failing, "sig", keys_.PublicPem("ed25519"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to hash data: read upload: input/output error");
  EXPECT_EQ(reads, 1);

  // A directory can be opened for reading, but read() on it fails, which gives a real system error
  // without a faulty disk.
  int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto digest = Sha512(ReadFromFd(dir));
  ::close(dir);
  ASSERT_FALSE(digest);
  // Sha512 returns the reader's error as it is; the prefix "failed to hash data" is added only by
  // VerifySignature. The descriptor's number is used here just as text.
  EXPECT_EQ(digest.error().message(), fmt::format("read fd {}: is a directory", dir));
}

}  // namespace
}  // namespace orvel::edge::osi::security::key
