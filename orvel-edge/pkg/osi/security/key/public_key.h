// Public keys and detached signatures: the one place of the daemon where OpenSSL reads
// a key and checks a signature. A key is accepted when the first PEM block of its bytes
// (text before it is skipped, later blocks ignored) has the type exactly "PUBLIC KEY"
// and holds a DER SubjectPublicKeyInfo of an RSA, ECDSA (P-224, P-256, P-384, P-521) or
// Ed25519 key. A signature covers the SHA-512 digest of the signed data:
//   RSA      RSASSA-PKCS1-v1_5 with SHA-512        openssl dgst -sha512 -sign key.pem data
//   ECDSA    ASN.1 DER (r, s) over the digest      openssl dgst -sha512 -sign key.pem data
//   Ed25519  plain Ed25519 over the 64 digest bytes (so the signer signs the digest):
//            openssl dgst -sha512 -binary data > d; openssl pkeyutl -sign -rawin -inkey key.pem -in d
//
// The data is streamed through the digest in small chunks, so a signed upload of
// gigabytes costs no more memory than a small one:
//
//   int fd = ::open(upload.path.c_str(), O_RDONLY | O_CLOEXEC);
//   Status ok = key::VerifySignature(key::ReadFromFd(fd), signature, pem);
//   ::lseek(fd, 0, SEEK_SET);                       // the data was consumed
//
//   auto digest = key::Sha512(key::ReadFromFd(fd)); // or hash once, check many times
//   Status ok2 = key::VerifyDigest(*digest, signature, pem);
//
// Refusals of a key's form all carry ErrKeyFormat ("key format error: ...").
// Functions only (PublicKey values are immutable); safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct evp_pkey_st;

namespace orvel::edge::osi::security::key {

// Every refusal of a key's form is this error wrapped by one of
// "key format error: failed to decode PEM public key",
// "key format error: failed to parse public key: <the parser's message>" or
// "key format error: unsupported public key type".
inline const Error ErrKeyFormat = Error::New("key format error");

enum class KeyKind { kRSA, kECDSA, kEd25519 };

// An accepted public key.
class PublicKey {
 public:
  KeyKind kind() const { return kind_; }
  // The DER bytes of the PEM block (what the fingerprint covers).
  const std::string& der() const { return der_; }
  evp_pkey_st* pkey() const { return pkey_.get(); }

 private:
  friend Result<PublicKey> ParsePublicKeyPEM(std::string_view pem);
  PublicKey(KeyKind kind, std::string der, std::shared_ptr<evp_pkey_st> pkey)
      : kind_(kind), der_(std::move(der)), pkey_(std::move(pkey)) {}

  KeyKind kind_;
  std::string der_;
  std::shared_ptr<evp_pkey_st> pkey_;
};

// The DER bytes of the first PEM block, when it is a "PUBLIC KEY" block; otherwise the
// decode refusal.
[[nodiscard]] Result<std::string> DecodePublicKeyPEM(std::string_view pem);

// Decodes and parses the first PEM block and tells the key's kind. A parse failure is
// also logged as the warning "failed to parse public key: %v".
[[nodiscard]] Result<PublicKey> ParsePublicKeyPEM(std::string_view pem);

// SHA-256 over `der`, the 32 bytes as upper-case hexadecimal pairs joined by ":" (95
// characters).
std::string Fingerprint(std::string_view der);

inline constexpr size_t kSha512Size = 64;
using Sha512Digest = std::array<unsigned char, kSha512Size>;

// The data to verify, read in chunks: fills up to `n` bytes of `buf` and returns their
// number, 0 at the end, or the read's error.
using DataReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Reads `fd` from its current offset to its end ("read fd 7: input/output error"). The
// descriptor stays the caller's.
DataReader ReadFromFd(int fd);

// The SHA-512 digest of everything `data` yields; a read failure is returned as it is.
[[nodiscard]] Result<Sha512Digest> Sha512(const DataReader& data);

// Checks `signature` over `digest` (the SHA-512 of the signed data) with `key`.
// Failures: "rsa signature verification failed: crypto/rsa: verification error",
// "ecdsa signature verification failed", "ed25519 signature verification failed".
[[nodiscard]] Status VerifyDigest(const PublicKey& key, const Sha512Digest& digest, std::string_view signature);

// Parses `pem` (the refusals of ParsePublicKeyPEM), then reads `data` whole through
// SHA-512 ("failed to hash data: %w"; a key that cannot verify fails before any read)
// and checks the signature as VerifyDigest does.
[[nodiscard]] Status VerifySignature(const DataReader& data, std::string_view signature, std::string_view pem);

// As VerifySignature, over a digest computed already.
[[nodiscard]] Status VerifyDigestPEM(const Sha512Digest& digest, std::string_view signature, std::string_view pem);

}  // namespace orvel::edge::osi::security::key
