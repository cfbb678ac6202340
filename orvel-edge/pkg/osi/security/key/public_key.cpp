/*
 * Turns PEM text into a typed OpenSSL key and checks detached signatures with it. Parsing goes
 * from PEM to DER to EVP_PKEY, and each step has its own refusal under ErrKeyFormat. Data goes
 * through a DataReader into one SHA-512 digest, and VerifyDigest then picks the scheme by the
 * key's kind. OpenSSL keeps its errors in a queue per thread, so the steps that can leave one
 * there clear it before they return.
 */
#include "orvel-edge/pkg/osi/security/key/public_key.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/text_forms.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::osi::security::key {
namespace {

const edgef::Logger kLog("key");

constexpr std::string_view kPublicKeyBlock = "PUBLIC KEY";
// Chunk of data read per digest update: large enough for disk speed, small enough to
// cost nothing next to an upload.
constexpr size_t kReadChunk = 64 * 1024;

// Makes a free function part of the unique_ptr's type, so no function pointer has to be stored in
// it. T is the parameter type of Free and may be void, which lets one deleter serve char and
// unsigned char buffers alike.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// OPENSSL_free is a macro and cannot be a template argument, so it needs a real function around
// it.
void FreeOpenSSL(void* p) { OPENSSL_free(p); }

// The reason of the last OpenSSL failure, and an empty error queue for the next call on
// this thread.
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  // Both an empty queue and a code without a known text end in the fallback.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : std::string(fallback);
  ERR_clear_error();
  return text;
}

Error DecodeRefusal() { return Wrap(ErrKeyFormat, "{}: failed to decode PEM public key", ErrKeyFormat); }

// Of the three refusals only this one is logged, because its reason varies with the input.
Error ParseRefusal(std::string_view why) {
  kLog.Warn("failed to parse public key: {}", why);
  return Wrap(ErrKeyFormat, "{}: failed to parse public key: {}", ErrKeyFormat, why);
}

Error UnsupportedRefusal() { return Wrap(ErrKeyFormat, "{}: unsupported public key type", ErrKeyFormat); }

// Only the curves with names of their own in X.509 public keys; others (and explicit
// curve parameters) are refused as a parse failure.
bool NamedCurve(EVP_PKEY* pkey) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) return false;
  std::string_view n(name, len);
  // These are OpenSSL's names for P-224, P-256, P-384 and P-521; P-256 goes by prime256v1 there,
  // not secp256r1.
  return n == "secp224r1" || n == "prime256v1" || n == "secp384r1" || n == "secp521r1";
}

}  // namespace

Result<std::string> DecodePublicKeyPEM(std::string_view pem) {
  // The BIO reads the caller's bytes in place, without a copy. Its length is an int, and a
  // negative one would mean a NUL-terminated string, so the size is capped at INT32_MAX before the
  // cast.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT32_MAX))));
  if (!bio) return Fail(DecodeRefusal());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Skips the text before the first block; reads that block only.
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // Input without a block leaves an error queued; the refusal has a fixed text, so the queued
  // reason is dropped.
  ERR_clear_error();
  // The owners take the three buffers before the result is looked at, so the early return frees
  // them too. Pointers that are still null are skipped.
  std::unique_ptr<char, Deleter<void, FreeOpenSSL>> name_owner(name);
  std::unique_ptr<char, Deleter<void, FreeOpenSSL>> header_owner(header);
  std::unique_ptr<unsigned char, Deleter<void, FreeOpenSSL>> data_owner(data);
  if (ok != 1 || name == nullptr || std::string_view(name) != kPublicKeyBlock) return Fail(DecodeRefusal());
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

Result<PublicKey> ParsePublicKeyPEM(std::string_view pem) {
  auto der = DecodePublicKeyPEM(pem);
  if (!der) return Fail(der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const auto* end = p + der->size();
  // Copies of a PublicKey share this one EVP_PKEY, which is freed with the last of them.
  // d2i_PUBKEY moves p past the bytes it consumed.
  std::shared_ptr<EVP_PKEY> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
  if (!pkey) return Fail(ParseRefusal(OpenSSLReason("malformed public key")));
  // With two extra bytes after a good key, p stops two short of end. Without this check the same
  // key could be stored under different fingerprints, since those cover all the DER bytes.
  if (p != end) return Fail(ParseRefusal("x509: trailing data after ASN.1 of public-key"));

  // RSA keys restricted to PSS have an id of their own and so end in the default branch.
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      return PublicKey(KeyKind::kRSA, *std::move(der), std::move(pkey));
    case EVP_PKEY_EC:
      if (!NamedCurve(pkey.get())) return Fail(ParseRefusal("x509: unsupported elliptic curve"));
      return PublicKey(KeyKind::kECDSA, *std::move(der), std::move(pkey));
    case EVP_PKEY_ED25519:
      return PublicKey(KeyKind::kEd25519, *std::move(der), std::move(pkey));
    default:
      return Fail(UnsupportedRefusal());
  }
}

std::string Fingerprint(std::string_view der) {
  unsigned char sum[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), sum, &len, EVP_sha256(), nullptr);
  std::string out;
  // 32 bytes give 64 hexadecimal digits and 31 colons, 95 characters.
  out.reserve(95);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", sum[i]);
  }
  return out;
}

DataReader ReadFromFd(int fd) {
  // The reader keeps only the number, so the descriptor must stay open for as long as the reader
  // is used.
  return [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal is tried again; any other error ends the stream.
      if (errno != EINTR) return Fail(Errorf("read fd {}: {}", fd, ErrnoText(errno)));
    }
  };
}

Result<Sha512Digest> Sha512(const DataReader& data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
    return Fail(Error::New(OpenSSLReason("sha512 unavailable")));
  }
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto n = data(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    // Only zero means the end; a short read just feeds fewer bytes. Data that is empty from the
    // start gives the SHA-512 of no bytes.
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  Sha512Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

Status VerifyDigest(const PublicKey& key, const Sha512Digest& digest, std::string_view signature) {
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  bool ok = false;
  if (key.kind() == KeyKind::kEd25519) {
    // The digest is the message: plain Ed25519, no pre-hashing, no context.
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 has no separate digest step, so no digest name is passed and the message goes in
    // with a single call.
    ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.pkey(), nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, signature.size(), digest.data(), digest.size()) == 1;
  } else {
    // EVP_PKEY_verify expects a finished digest, so the data is not hashed a second time here.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey(), nullptr));
    ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
    if (ok && key.kind() == KeyKind::kRSA) {
      // Naming SHA-512 makes the hash identifier inside the RSA signature count: one made with
      // SHA-256 fails even with the right key and data.
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) == 1;
    }
    // ECDSA takes the digest as it is and cuts it to the curve order's length itself.
    ok = ok && EVP_PKEY_verify(ctx.get(), sig, signature.size(), digest.data(), digest.size()) == 1;
  }
  // A mismatch and an internal failure both leave ok false and get the same message, so the queued
  // reason is not needed.
  ERR_clear_error();
  if (ok) return {};
  switch (key.kind()) {
    case KeyKind::kRSA: return Fail(Error::New("rsa signature verification failed: crypto/rsa: verification error"));
    case KeyKind::kECDSA: return Fail(Error::New("ecdsa signature verification failed"));
    case KeyKind::kEd25519: break;
  }
  return Fail(Error::New("ed25519 signature verification failed"));
}

Status VerifyDigestPEM(const Sha512Digest& digest, std::string_view signature, std::string_view pem) {
  auto key = ParsePublicKeyPEM(pem);
  if (!key) return Fail(key.error());
  return VerifyDigest(*key, digest, signature);
}

Status VerifySignature(const DataReader& data, std::string_view signature, std::string_view pem) {
  auto key = ParsePublicKeyPEM(pem);
  if (!key) return Fail(key.error());
  // The key has passed by now, so a long stream is not hashed for a key that would be refused
  // anyway.
  auto digest = Sha512(data);
  if (!digest) return Fail(Wrap(digest.error(), "failed to hash data: {}", digest.error()));
  return VerifyDigest(*key, *digest, signature);
}

}  // namespace orvel::edge::osi::security::key
