/*
 * Signs, splits and verifies compact JSON Web Tokens with Ed25519 or HMAC-SHA2 through OpenSSL.
 * Signing encodes header and payload as base64url, joins them with a dot, signs that text and
 * appends the encoded signature. Decoding only takes a token apart and proves nothing about its
 * origin; VerifyJwt must follow with the decoded result before the claims are relied on. Failing
 * OpenSSL calls leave entries in a per-thread error queue, which the helpers here read or clear.
 */
#include "orvel-edge/pkg/session/jwt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "common/jsonread.h"

namespace orvel::edge::session {

namespace {

// A character's position is its 6-bit value; the encoder indexes this text and the decode table is
// derived from it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a base64url character; -1 for any other byte.
constexpr std::array<int8_t, 256> kDecodeTable = [] {
  // All 256 byte values have an entry, so a byte cast to unsigned char cannot index outside the
  // table. The padding sign "=" is not in the alphabet and stays -1.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// The text of OpenSSL's most recent error on this thread, cleared.
std::string OpensslError() {
  unsigned long code = ERR_get_error();
  // Drops whatever else is queued, so that a later failure on this thread does not report a
  // leftover.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// Named rather than file-local: Ed25519Key::Pkeys holds keys freed by it, and a member
// of the exported Ed25519Key may not hold a type of this file's anonymous namespace (g++
// reports that once the file is compiled as part of a larger one, as a unity build does).
namespace jwt_internal {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
}  // namespace jwt_internal

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, jwt_internal::PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EdDSA has no digest here and gives null; the callers branch to Ed25519 before they reach Hmac.
const EVP_MD* HmacDigest(SigningMethod m) {
  switch (m) {
    case SigningMethod::kHS256: return EVP_sha256();
    case SigningMethod::kHS384: return EVP_sha384();
    case SigningMethod::kHS512: return EVP_sha512();
    case SigningMethod::kEdDSA: break;
  }
  return nullptr;
}

Result<std::string> Hmac(SigningMethod m, std::string_view secret, std::string_view message) {
  // OpenSSL refuses an empty key; an empty secret must not sign anything anyway.
  if (secret.empty()) return Fail(ErrJwtUnverifiable);
  // Large enough for the longest digest; `len` receives the real size: 32, 48 or 64 bytes for the
  // three methods.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(HmacDigest(m), secret.data(), static_cast<int>(secret.size()), Bytes(message), message.size(), out, &len) ==
      nullptr) {
    return Fail(Errorf("hmac: {}", OpensslError()));
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string_view SigningMethodName(SigningMethod m) {
  switch (m) {
    case SigningMethod::kEdDSA: return "EdDSA";
    case SigningMethod::kHS256: return "HS256";
    case SigningMethod::kHS384: return "HS384";
    case SigningMethod::kHS512: return "HS512";
  }
  return "";
}

// Compares with the names SigningMethodName gives, so the two stay inverse. The match is
// case-sensitive, and a name such as "none" or "hs256" gives nothing.
std::optional<SigningMethod> SigningMethodByName(std::string_view alg) {
  for (SigningMethod m : {SigningMethod::kEdDSA, SigningMethod::kHS256, SigningMethod::kHS384, SigningMethod::kHS512}) {
    if (alg == SigningMethodName(m)) return m;
  }
  return std::nullopt;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes above 127 from being sign-extended into the neighbouring
    // bits. "Man" is 77, 97, 110 and becomes "TWFu".
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte makes two characters and two make three, with zero bits filling the last one
  // and no padding: "M" becomes "TQ", "Ma" becomes "TWE".
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A last group of one character carries no whole byte: no encoder writes it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Old bits shifted out at the top are harmless, as the type is unsigned and only the lowest
  // `bits` bits are still needed. For "TWE", 12 bits yield "M" and keep 4; the next 6 make 10,
  // yield "a" and leave 2, which are dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = kDecodeTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// --- Ed25519Key ---

struct Ed25519Key::Pkeys {
  // Sign uses the private handle and Verify the public one; FromSeed sets both before it hands out
  // a key.
  PkeyPtr priv;
  PkeyPtr pub;
};

Result<Ed25519Key> Ed25519Key::FromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return Fail(Errorf("ed25519: bad seed length: {}", seed.size()));
  auto pkeys = std::make_shared<Pkeys>();
  pkeys->priv.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!pkeys->priv) return Fail(Errorf("ed25519: {}", OpensslError()));
  unsigned char pub[32];
  size_t len = sizeof pub;
  // The public half is computed from the seed, so the two halves cannot disagree.
  if (EVP_PKEY_get_raw_public_key(pkeys->priv.get(), pub, &len) != 1 || len != sizeof pub) {
    return Fail(Errorf("ed25519: {}", OpensslError()));
  }
  pkeys->pub.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, len));
  if (!pkeys->pub) return Fail(Errorf("ed25519: {}", OpensslError()));
  Ed25519Key key;
  key.pkeys_ = std::move(pkeys);
  key.seed_ = std::string(seed);
  key.public_ = std::string(reinterpret_cast<const char*>(pub), len);
  return key;
}

// The 64-byte form, the 32-byte seed followed by the 32-byte public key.
std::string Ed25519Key::PrivateKey() const { return seed_ + public_; }

Result<std::string> Ed25519Key::Sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in with
  // one call. `len` enters as the buffer's size and returns as the signature's.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkeys_->priv.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, Bytes(message), message.size()) != 1) {
    return Fail(Errorf("ed25519: {}", OpensslError()));
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

bool Ed25519Key::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkeys_->pub.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
  // A rejected signature can leave an error in the queue; without this, the next OpensslError on
  // the thread could report it.
  ERR_clear_error();
  return ok;
}

// --- tokens ---

Result<std::string> SignJwt(SigningMethod m, const JwtKey& key, std::string_view payload) {
  // The header's members in the order every JWT library writes them.
  std::string header = R"({"alg":")" + std::string(SigningMethodName(m)) + R"(","typ":"JWT"})";
  std::string token = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  Result<std::string> sig;
  if (m == SigningMethod::kEdDSA) {
    // A method without its matching key is reported as unverifiable, as Hmac does for an empty
    // secret.
    if (key.ed25519 == nullptr) return Fail(ErrJwtUnverifiable);
    sig = key.ed25519->Sign(token);
  } else {
    sig = Hmac(m, key.secret, token);
  }
  if (!sig) return Fail(sig.error());
  token += '.';
  token += Base64UrlEncode(*sig);
  return token;
}

Result<DecodedJwt> DecodeJwt(std::string_view token) {
  const size_t dot1 = token.find('.');
  // A missing first dot carries npos over to `dot2`, so one test below covers no dot and one dot.
  // Together with the search for a third dot it admits exactly three segments.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Wrap(ErrJwtMalformed, "token contains an invalid number of segments"));
  }
  DecodedJwt jwt;
  // Shared by header and claims: each must be base64url text of a JSON object, so an array or a
  // bare number is malformed. `what` names the segment in the error.
  auto part = [&](std::string_view text, nlohmann::json& out, const char* what) -> Status {
    auto raw = Base64UrlDecode(text);
    if (!raw) return Fail(Wrap(ErrJwtMalformed, "could not base64 decode {}", what));
    auto doc = ParseJson(*raw);
    if (!doc || !doc->is_object()) return Fail(Wrap(ErrJwtMalformed, "could not JSON decode {}", what));
    out = std::move(*doc);
    return {};
  };
  if (auto st = part(token.substr(0, dot1), jwt.header, "header"); !st) return Fail(st.error());
  if (auto st = part(token.substr(dot1 + 1, dot2 - dot1 - 1), jwt.claims, "claim"); !st) return Fail(st.error());
  // An empty last segment decodes to an empty signature and is not malformed; VerifyJwt then
  // refuses it by its length.
  auto sig = Base64UrlDecode(token.substr(dot2 + 1));
  if (!sig) return Fail(Wrap(ErrJwtMalformed, "could not base64 decode signature"));
  jwt.signature = std::move(*sig);
  // A missing or non-text "alg" does not fail the decoding; `alg` just stays unset.
  if (auto it = jwt.header.find("alg"); it != jwt.header.end() && it->is_string()) jwt.alg = it->get<std::string>();
  // The signature covers the encoded text as received. Encoding the parsed JSON again could change
  // spacing or member order and so the bytes.
  jwt.signing_input = token.substr(0, dot2);
  return jwt;
}

// The caller's `m` decides the algorithm; the token's own "alg" is not consulted here, nor are
// times such as "exp".
Status VerifyJwt(SigningMethod m, const JwtKey& key, const DecodedJwt& jwt) {
  if (m == SigningMethod::kEdDSA) {
    if (key.ed25519 == nullptr) return Fail(ErrJwtUnverifiable);
    if (!key.ed25519->Verify(jwt.signing_input, jwt.signature)) return Fail(ErrJwtSignatureInvalid);
    return {};
  }
  auto mac = Hmac(m, key.secret, jwt.signing_input);
  if (!mac) return Fail(mac.error().Is(ErrJwtUnverifiable) ? ErrJwtUnverifiable : ErrJwtSignatureInvalid);
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ, so it does not reveal how much
  // of a guessed MAC was right.
  if (mac->size() != jwt.signature.size() || CRYPTO_memcmp(mac->data(), jwt.signature.data(), mac->size()) != 0) {
    return Fail(ErrJwtSignatureInvalid);
  }
  return {};
}

}  // namespace orvel::edge::session
