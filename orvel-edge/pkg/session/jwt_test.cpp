/*
 * Checks the token code from the bottom up: base64url first, then the Ed25519 key against a
 * published vector, then whole tokens signed, decoded and verified. The token tests follow the
 * order a caller needs, SignJwt or a foreign token, then DecodeJwt, then VerifyJwt with a method
 * the test names itself. Forged, malformed and mismatched input must fail with the particular
 * error that callers tell apart. The last test exchanges tokens with a Python child process in
 * both directions, so an error shared by our own signer and verifier would still show.
 */
#include "orvel-edge/pkg/session/jwt.h"

#include <gtest/gtest.h>

#include "orvel-edge/pkg/session/pyjwt_testing.h"

namespace orvel::edge::session {
namespace {

// Reads two digits at a time; a last unpaired digit is dropped, and std::stoi throws where a pair
// does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Base64Url, RoundTripsAndRefusesForeignCharacters) {
  for (std::string_view raw : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xfe"}) {
    const std::string enc = Base64UrlEncode(raw);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, raw);
  }
  // The 24 bits fb ff fe split into the sextets 62, 63, 63, 62, which covers both characters where
  // the URL-safe alphabet differs from the standard one.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xfe"), "-__-");
  // "Zm9vY" has five characters: the fifth carries only 6 bits, too few for a byte, so no encoding
  // has that length.
  for (std::string_view bad : {"Zm9v=", "-_+/", "Zm9vY", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

// The first test vector of RFC 8032: this seed, its public key and its signature of the
// empty message.
TEST(Ed25519Key, MatchesTheRfcTestVector) {
  const std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = Ed25519Key::FromSeed(seed);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(pyjwt::Hex(key->PublicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(key->PrivateKey(), seed + key->PublicKey());
  auto sig = key->Sign("");
  ASSERT_TRUE(sig);
  EXPECT_EQ(pyjwt::Hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f05"
            "95bbe24655141438e7a100b");
  EXPECT_TRUE(key->Verify("", *sig));
  EXPECT_FALSE(key->Verify("x", *sig));
  // Dropping a byte leaves 63 of the 64, and a wrong length must give false just as a wrong
  // message does.
  EXPECT_FALSE(key->Verify("", sig->substr(1)));
  EXPECT_FALSE(Ed25519Key::FromSeed(seed.substr(1)));
}

TEST(Jwt, SignDecodeVerifyAndTamper) {
  auto ed = Ed25519Key::FromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(ed);
  const std::string secret = "a secret of thirty-one bytes..!";
  struct Case {
    SigningMethod m;
    // JwtKey only refers to the secret and the key pair, so both are locals that outlive the
    // table.
    JwtKey key;
  } cases[] = {{SigningMethod::kEdDSA, {.ed25519 = &*ed}},
               {SigningMethod::kHS256, {.secret = secret}},
               {SigningMethod::kHS384, {.secret = secret}},
               {SigningMethod::kHS512, {.secret = secret}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SigningMethodName(c.m)));
    auto token = SignJwt(c.m, c.key, R"({"sub":"x"})");
    ASSERT_TRUE(token) << token.error().message();
    auto jwt = DecodeJwt(*token);
    ASSERT_TRUE(jwt);
    EXPECT_EQ(jwt->alg, SigningMethodName(c.m));
    EXPECT_EQ(jwt->header["typ"], "JWT");
    EXPECT_EQ(jwt->claims["sub"], "x");
    EXPECT_TRUE(VerifyJwt(c.m, c.key, *jwt));

    // The same header and signature over another payload.
    const size_t d1 = token->find('.'), d2 = token->rfind('.');
    // The first piece keeps its dot and the last begins with one, so the result still has three
    // parts and decodes; only the signature check can refuse it.
    const std::string forged = token->substr(0, d1 + 1) + Base64UrlEncode(R"({"sub":"y"})") + token->substr(d2);
    // The decoded token's signing_input points into the forged text, which therefore has to be a
    // named string that lives until VerifyJwt returns.
    auto fj = DecodeJwt(forged);
    ASSERT_TRUE(fj);
    auto st = VerifyJwt(c.m, c.key, *fj);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrJwtSignatureInvalid));
  }
  // Keys that don't serve the method.
  auto token = SignJwt(SigningMethod::kHS512, {.secret = secret}, "{}");
  ASSERT_TRUE(token);
  auto jwt = DecodeJwt(*token);
  EXPECT_TRUE(VerifyJwt(SigningMethod::kEdDSA, {.secret = secret}, *jwt).error().Is(ErrJwtUnverifiable));
  EXPECT_TRUE(VerifyJwt(SigningMethod::kHS512, {}, *jwt).error().Is(ErrJwtUnverifiable));
  // The secret does serve HS256, so this is a mismatch and not an unusable key. The header says
  // HS512, yet the method passed in decides.
  EXPECT_TRUE(VerifyJwt(SigningMethod::kHS256, {.secret = secret}, *jwt).error().Is(ErrJwtSignatureInvalid));
  EXPECT_FALSE(SignJwt(SigningMethod::kEdDSA, {.secret = secret}, "{}"));
  EXPECT_FALSE(SignJwt(SigningMethod::kHS512, {}, "{}"));
}

TEST(Jwt, MalformedTokens) {
  const std::string h = Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})");
  const std::string p = Base64UrlEncode(R"({"a":1})");
  // In turn: no parts, one, two, four, then padding in the signature, foreign characters in header
  // and payload, an array as header, cut-off JSON and a bare string as payload. The filler "sig"
  // is itself valid base64url, so it is not what fails the later cases.
  for (const std::string& bad : {std::string(""), std::string("abc"), h + "." + p, h + "." + p + ".sig.x",
                                 h + "." + p + ".s=g", "!!." + p + ".sig", h + ".!!.sig",
                                 Base64UrlEncode("[1]") + "." + p + ".sig", h + "." + Base64UrlEncode("{") + ".sig",
                                 h + "." + Base64UrlEncode("\"text\"") + ".sig"}) {
    auto jwt = DecodeJwt(bad);
    ASSERT_FALSE(jwt) << bad;
    EXPECT_TRUE(jwt.error().Is(ErrJwtMalformed)) << bad;
  }
  // A header without a text "alg" decodes; the method is the caller's to refuse.
  auto jwt = DecodeJwt(Base64UrlEncode(R"({"alg":5})") + "." + p + ".");
  // The token ends in a dot: its empty third part decodes to an empty signature, which is for
  // VerifyJwt to judge.
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->alg, "");
  EXPECT_FALSE(SigningMethodByName("none"));
  EXPECT_FALSE(SigningMethodByName("hs512"));
  EXPECT_EQ(SigningMethodByName("HS384"), SigningMethod::kHS384);
}

// Tokens made by another implementation verify here, and ours verify there.
TEST(Jwt, AgreesWithAnIndependentImplementation) {
  const std::string seed = std::string(31, '\x11') + "\x01";
  const std::string secret = "another secret, of any length";
  auto ed = Ed25519Key::FromSeed(seed);
  ASSERT_TRUE(ed);
  const std::string payload = R"({"Name":"<b>&é","UserID":42})";
  struct Case {
    SigningMethod m;
    JwtKey key;
    // The key travels as a command-line argument, hence in hexadecimal. For EdDSA it is the seed,
    // from which the script derives the public key.
    std::string key_hex;
  } cases[] = {{SigningMethod::kEdDSA, {.ed25519 = &*ed}, pyjwt::Hex(seed)},
               {SigningMethod::kHS512, {.secret = secret}, pyjwt::Hex(secret)},
               {SigningMethod::kHS256, {.secret = secret}, pyjwt::Hex(secret)}};
  for (const Case& c : cases) {
    const std::string alg(SigningMethodName(c.m));
    SCOPED_TRACE(alg);
    auto theirs = pyjwt::PyJwt({"sign", payload, alg, c.key_hex});
    // If the child never started, exit_code is still -1 and err holds the reason.
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    auto jwt = DecodeJwt(theirs.out);
    ASSERT_TRUE(jwt) << theirs.out;
    EXPECT_EQ(jwt->alg, alg);
    EXPECT_TRUE(VerifyJwt(c.m, c.key, *jwt));
    EXPECT_EQ(jwt->claims["Name"], "<b>&é");

    auto ours = SignJwt(c.m, c.key, payload);
    ASSERT_TRUE(ours);
    auto checked = pyjwt::PyJwt({"verify", *ours, alg, c.key_hex});
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, R"({"claims": {"Name": "<b>&\u00e9", "UserID": 42}, "header": {"alg": ")" + alg +
                               R"(", "typ": "JWT"}})");
  }
}

}  // namespace
}  // namespace orvel::edge::session
