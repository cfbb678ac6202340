/*
 * Checks the decoding of base64 keys, the loading of key files and the AES sealing of text, error
 * wording included. The AES tests share one layout: a 12-byte nonce, the ciphertext, then a
 * 16-byte tag. A fixed vector and a Python peer test that layout from outside, because a round
 * trip alone would also pass if sealing and opening shared the same mistake. Hex and Unhex let the
 * tests write and compare raw bytes as text.
 */
#include "orvel-vrk-agent/internal/crypto/crypto.h"

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/testing.h"

namespace orvel::agent::crypto {
namespace {

using testutil::ScratchDir;
using testutil::WriteFile;

// Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. A single digit left at the
// end is dropped, because the loop needs a full pair.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xff prints as "ff"; a signed char would
  // print as a negative number.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The number in each error is an offset into the input, counted from 0. An unpadded last group is
// reported at its start ("AAECAw" fails at 4), while a missing second "=" is reported where the
// text ends ("AAECAw=" fails at 7).
TEST(Base64, DecodesAsTheKeyFilesAreWritten) {
  struct Case {
    std::string in;
    std::string want;  // hex; or the error
    bool ok = true;
  } cases[] = {
      {"", ""},
      {"AAECAw==", "00010203"},
      {"AAECAw==\n", "00010203"},
      {"AAEC\r\nAwQF\n", "000102030405"},
      {"AAECAwQ=", "0001020304"},
      {"AAE\nCAw\n==\n", "00010203"},
      {"AAECAw", "illegal base64 data at input byte 4", false},       // padding is required
      {"AAECA", "illegal base64 data at input byte 4", false},
      {"AAECAw=", "illegal base64 data at input byte 7", false},
      {"AAECAw==AAAA", "illegal base64 data at input byte 8", false},  // data after the padding
      {"AAEC Aw==", "illegal base64 data at input byte 4", false},    // blanks are no line ends
      {"A===", "illegal base64 data at input byte 1", false},
      {"AAEC-_==", "illegal base64 data at input byte 4", false},     // the URL alphabet is not this one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    if (c.ok) {
      // ASSERT stops here on a failure, since the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Hex(*got), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(KeyFile, LoadsAndNamesItsFailures) {
  ScratchDir dir;
  // The 44 characters decode to the 32 bytes compared below; the line end after them must not
  // count as data.
  WriteFile(dir / "good.key", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n");
  auto key = LoadKeyFromFile(dir / "good.key");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "0123456789abcdef0123456789abcdef");

  auto missing = LoadKeyFromFile(dir / "none.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read key file: open " + dir / "none.key" + ": no such file or directory");
  // The first three letters belong to the alphabet, so the blank at offset 3 is the first byte
  // refused.
  WriteFile(dir / "bad.key", "not base64!");
  auto bad = LoadKeyFromFile(dir / "bad.key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to decode base64 key: illegal base64 data at input byte 3");
}

// A published test vector (the GCM standard's test case 3): an outside ciphertext opens.
TEST(Aes, OpensAPublishedVector) {
  const std::string key = Unhex("feffe9928665731c6d6a8f9467308308");
  // The pieces are joined in the order DecryptAES expects: nonce, ciphertext, tag.
  const std::string sealed = Unhex(
      "cafebabefacedbaddecaf888"
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
      "973d58e091473f5985"
      "4d5c2af327cd64a62cf35abd2ba6fab4");
  auto plain = DecryptAES(sealed, key);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(Hex(*plain),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
            "0de657ba637b391aafd255");
}

TEST(Aes, RoundTripsForEveryKeySize) {
  const std::string plain = "email: ops@example.com\npassword: \"p\\u00e4ss\"\n";
  // These are the three key lengths AES defines, in bytes; the refusal test below covers a length
  // between them.
  for (size_t size : {16u, 24u, 32u}) {
    SCOPED_TRACE(size);
    const std::string key(size, 'k');
    auto a = EncryptAES(plain, key);
    auto b = EncryptAES(plain, key);
    ASSERT_TRUE(a && b);
    // The 28 extra bytes are the nonce (12) and the tag (16). GCM adds no padding, so the
    // ciphertext is as long as the plain text.
    EXPECT_EQ(a->size(), plain.size() + 28);
    EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));  // a fresh nonce each time
    auto back = DecryptAES(*a, key);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // Empty text still seals to a nonce and a tag, and must open as a success.
  auto empty = EncryptAES("", std::string(32, 'k'));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  // The fallback "x" tells a failed opening apart from a successful one that yields the empty
  // text.
  EXPECT_EQ(DecryptAES(*empty, std::string(32, 'k')).value_or("x"), "");
}

TEST(Aes, RefusesWhatDoesNotOpen) {
  const std::string key(32, 'k');
  auto sealed = EncryptAES("email: a@b\npassword: secret\n", key);
  ASSERT_TRUE(sealed);
  std::string flipped_body = *sealed;
  // Flips one bit in the fourth ciphertext byte, just past the nonce; the length stays right, so
  // the tag check has to catch it.
  flipped_body[kNonceSize + 3] ^= 1;
  std::string flipped_tag = *sealed;
  flipped_tag.back() ^= 1;
  // A wrong key, a damaged body and a damaged or shortened tag share one message, so the text does
  // not tell which of them it was.
  const std::string kAuth = "failed to decrypt data: cipher: message authentication failed";
  struct Case {
    std::string name, data, key, want;
  } cases[] = {
      {"wrong key", *sealed, std::string(32, 'K'), kAuth},
      {"damaged data", flipped_body, key, kAuth},
      {"damaged tag", flipped_tag, key, kAuth},
      {"cut inside the tag", sealed->substr(0, sealed->size() - 1), key, kAuth},
      {"only a nonce and part of a tag", sealed->substr(0, 20), key, kAuth},
      {"shorter than a nonce", sealed->substr(0, 11), key, "encrypted data too short"},
      {"empty", "", key, "encrypted data too short"},
      {"key of 20 bytes", *sealed, std::string(20, 'k'),
       "failed to create AES cipher: crypto/aes: invalid key size 20"},
  };
  // The cuts sit on both sides of the nonce length: 20 bytes hold a nonce and 8 more, which fails
  // authentication, while 11 bytes are one short of a nonce and get the length error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptAES(c.data, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The sealed text contains "secret", so this fails if an error message ever quotes the plain
    // text.
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
  auto bad_key = EncryptAES("x", std::string(20, 'k'));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "failed to create AES cipher: crypto/aes: invalid key size 20");
}

// An independent implementation (python3-cryptography; the openssl command line has no
// AEAD ciphers) seals for us and opens what we sealed.
TEST(Aes, InteroperatesWithAnIndependentImplementation) {
  ScratchDir dir;
  const std::string key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string plain = "email: ops@example.com\npassword: hunter2\n";
  // Both input files must exist before the script starts: it seals "plain" and opens "ours.enc".
  WriteFile(dir / "plain", plain);
  auto ours = EncryptAES(plain, key);
  ASSERT_TRUE(ours);
  WriteFile(dir / "ours.enc", *ours);
  const char* script = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); d = sys.argv[2]
g = AESGCM(key)
nonce = os.urandom(12)
open(d + "/theirs.enc", "wb").write(nonce + g.encrypt(nonce, open(d + "/plain", "rb").read(), None))
ours = open(d + "/ours.enc", "rb").read()
sys.stdout.write(g.decrypt(ours[:12], ours[12:], None).decode())
)";
  // With "-c", Python's argv[1] is the first argument after the script, here the key in hex, and
  // argv[2] is the directory. Separate output keeps error text out of the plain text compared
  // below.
  auto p =
      Process::Start({.argv = {"python3", "-c", script, Hex(key), dir.path()}, .output = Process::Output::kSeparate});
  ASSERT_TRUE(p) << p.error().message();
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)});
  // The script's decrypt call raises if our tag does not verify, which ends Python with a nonzero
  // code and a traceback on its error output.
  ASSERT_EQ(e.exit_code, 0) << p->err();
  EXPECT_EQ(p->out(), plain);
  // The script has exited by now, so its file is complete.
  auto theirs = DecryptAES(testutil::ReadFile(dir / "theirs.enc"), key);
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(*theirs, plain);
}

}  // namespace
}  // namespace orvel::agent::crypto
