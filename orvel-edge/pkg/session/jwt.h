// JSON Web Tokens (RFC 7519) in JWS compact form: "header.payload.signature", each part
// base64url without padding. Signs with EdDSA (Ed25519, RFC 8037) or HS512 and verifies
// EdDSA, HS256, HS384 and HS512, with OpenSSL 3 directly. Which method a caller accepts
// is the caller's choice: DecodeJwt only reads a token, VerifyJwt checks its signature
// with the method and key the caller names.
//
//   auto key = Ed25519Key::FromSeed(seed32);                  // or JwtKey{.secret = bytes}
//   auto token = SignJwt(SigningMethod::kEdDSA, {.ed25519 = &*key}, R"({"sub":"x"})");
//   auto jwt = DecodeJwt(*token);                             // ErrJwtMalformed
//   if (jwt->alg != "EdDSA") ...;                             // refuse other methods
//   if (auto st = VerifyJwt(SigningMethod::kEdDSA, {.ed25519 = &*key}, *jwt); !st) ...;
//
// Keys are immutable once made and may be shared by any number of threads; all
// functions are safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::session {

// The token is not three base64url parts holding a JSON object header and payload.
inline const Error ErrJwtMalformed = Error::New("token is malformed");
// The signature does not match the token under the given method and key.
inline const Error ErrJwtSignatureInvalid = Error::New("token signature is invalid");
// The method cannot be used with the given key (no Ed25519 key, an empty secret).
inline const Error ErrJwtUnverifiable = Error::New("token is unverifiable");

enum class SigningMethod { kEdDSA, kHS256, kHS384, kHS512 };

// "EdDSA", "HS256", "HS384", "HS512": the header's "alg".
std::string_view SigningMethodName(SigningMethod m);
// The method a header's "alg" names, if it is one of the four.
std::optional<SigningMethod> SigningMethodByName(std::string_view alg);

std::string Base64UrlEncode(std::string_view bytes);
// Nothing for a character outside the URL-safe alphabet (padding included) or a length
// that no encoding has.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// An Ed25519 key pair derived from a 32-byte seed (RFC 8032).
class Ed25519Key {
 public:
  static constexpr size_t kSeedSize = 32;

  [[nodiscard]] static Result<Ed25519Key> FromSeed(std::string_view seed);

  // The 32-byte public key.
  const std::string& PublicKey() const { return public_; }
  // The 64-byte private key in its common form: the seed followed by the public key.
  std::string PrivateKey() const;

  [[nodiscard]] Result<std::string> Sign(std::string_view message) const;
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  struct Pkeys;
  Ed25519Key() = default;
  std::shared_ptr<const Pkeys> pkeys_;
  std::string seed_;
  std::string public_;
};

// What signs or checks a token: the raw secret for the HMAC methods, the key pair for
// EdDSA. Both refer to storage the caller keeps alive for the call.
struct JwtKey {
  std::string_view secret{};
  const Ed25519Key* ed25519 = nullptr;
};

// The compact token of `payload` (a JSON object's text, used as given) under the header
// {"alg":<method>,"typ":"JWT"}.
[[nodiscard]] Result<std::string> SignJwt(SigningMethod m, const JwtKey& key, std::string_view payload);

struct DecodedJwt {
  nlohmann::json header;
  nlohmann::json claims;           // the payload, a JSON object
  std::string alg;                 // the header's "alg"; empty when absent or not a text
  std::string_view signing_input;  // "header.payload" as given, within the token text
  std::string signature;           // decoded
};

// Splits and decodes a token without checking its signature. `token` must outlive the
// result (signing_input refers to it). Fails with ErrJwtMalformed.
[[nodiscard]] Result<DecodedJwt> DecodeJwt(std::string_view token);

// Checks the signature of `jwt` under method `m` and `key`: ErrJwtSignatureInvalid when
// it does not match, ErrJwtUnverifiable when the key does not serve the method. The
// header's own "alg" is not consulted: the caller chose `m`.
[[nodiscard]] Status VerifyJwt(SigningMethod m, const JwtKey& key, const DecodedJwt& jwt);

}  // namespace orvel::edge::session
