/*
 * Makes the private key and the self-signed certificate of a TLS server, both as PEM text.
 * newECDSAPrivateKey creates the key; newECDSAPublicKey takes it with a list of addresses, fills
 * an X509 object, signs it and, despite its name, returns a certificate. The common name comes
 * from opts.common_name or, without one, from GetCommonName, which asks the core service for the
 * device's serial number. The Add helpers each fill one part and report OpenSSL's reason on
 * failure, and signing comes after all of them.
 */
#include "orvel-edge/pkg/httpServer/cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <random>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/edgef/api/api.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::httpserver {
namespace {

const edgef::Logger kLog("apiServer");

// The reason of OpenSSL's last error, and the queue cleared.
std::string OpenSSLError(std::string_view fallback) {
  // The reason string is static text of the library, so clearing the queue does not affect it.
  // Clearing keeps a later failure from reporting this one's reason.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : std::string(fallback);
  ERR_clear_error();
  return text;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// `text` as the 4 or 16 bytes of an IPv4 or IPv6 address; empty when it is neither.
std::string ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

Status AddNameEntry(X509_NAME* name, const char* field, std::string_view value) {
  // An empty value adds no entry and counts as success, so a failed GetCommonName leaves the
  // subject without CN instead of failing the certificate. OpenSSL checks lengths itself: a
  // country must have 2 characters, a common name at most 64.
  if (value.empty()) return {};
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Fail(Errorf("x509: invalid subject {}: {}", field, OpenSSLError("bad value")));
  }
  return {};
}

Status AddExtension(X509* cert, int nid, bool critical, void* value) {
  // The value is encoded here and the certificate stores its own copy of the extension, so the
  // caller still owns `value` and must free it.
  ExtPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(Errorf("x509: cannot add extension {}: {}", OBJ_nid2sn(nid), OpenSSLError("failed")));
  }
  return {};
}

// The subject alternative names: every address that parses, then the DNS name.
Status AddAltNames(X509* cert, const std::vector<std::string>& ips) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  // Ownership moves along: gn takes the value and names takes gn, so freeing names frees them all
  // and a pushed value must not be freed separately.
  auto push = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, type, value);
    sk_GENERAL_NAME_push(names.get(), gn);
  };
  for (const std::string& ip : ips) {
    const std::string bytes = ParseIP(ip);
    // Text that is no address is left out without an error, so the certificate may carry fewer
    // addresses than `ips`.
    if (bytes.empty()) continue;
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    push(GEN_IPADD, os);
  }
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  ASN1_STRING_set(dns, kCertificateDNSName.data(), static_cast<int>(kCertificateDNSName.size()));
  push(GEN_DNS, dns);
  return AddExtension(cert, NID_subject_alt_name, false, names.get());
}

Status AddUsages(X509* cert) {
  // Key usage: digital signature and key encipherment (bits 0 and 2).
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  ASN1_BIT_STRING_set_bit(usage, 0, 1);
  ASN1_BIT_STRING_set_bit(usage, 2, 1);
  Status st = AddExtension(cert, NID_key_usage, true, usage);
  ASN1_BIT_STRING_free(usage);
  if (!st) return st;

  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
  st = AddExtension(cert, NID_ext_key_usage, false, eku);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  if (!st) return st;

  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  bc->ca = 0;
  st = AddExtension(cert, NID_basic_constraints, true, bc);
  BASIC_CONSTRAINTS_free(bc);
  return st;
}

}  // namespace

Result<NewKey> newECDSAPrivateKey() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) return Fail(Errorf("failed to generate ECDSA key: {}", OpenSSLError("no key")));
  NewKey out{PrivateKey(raw, EVP_PKEY_free), {}};
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so whoever stores out.pem stores the private key
  // itself.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), raw, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Errorf("failed to marshal ECDSA private key: {}", OpenSSLError("cannot encode")));
  }
  out.pem = BioText(bio.get());
  return out;
}

std::array<uint8_t, 16> randomSerialNumber() {
  std::array<uint8_t, 16> serial{};
  // When OpenSSL's generator fails, random_device supplies the bytes, one call for each with only
  // the low 8 bits kept, so the caller has no error to handle.
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    ERR_clear_error();
    std::random_device dev;  // the kernel's random source
    for (uint8_t& b : serial) b = static_cast<uint8_t>(dev());
  }
  return serial;
}

Result<std::string> newECDSAPublicKey(const std::vector<std::string>& ips, const NewKey& key,
                                      const CertificateOptions& opts) {
  const std::array<uint8_t, 16> serial = randomSerialNumber();
  const std::string common_name = opts.common_name ? opts.common_name() : GetCommonName();
  const auto now = opts.now ? opts.now() : std::chrono::system_clock::now();
  // Starts a day early, so that a client whose clock runs up to 24 hours behind does not take the
  // certificate as not yet valid.
  const auto not_before = now - std::chrono::days(1);
  const auto not_after = now + std::chrono::days(kCertificateValidDays);

  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  // Read as an unsigned big-endian number, so a serial whose first byte is 80 hex or more stays
  // positive; its DER form then gains a leading zero byte, 17 in all.
  BigNumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(Errorf("x509: cannot set the serial number: {}", OpenSSLError("failed")));
  }
  auto seconds = [](std::chrono::system_clock::time_point t) {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(not_after)) == nullptr) {
    return Fail(Errorf("x509: cannot set the validity: {}", OpenSSLError("failed")));
  }

  NamePtr name(X509_NAME_new());
  for (auto [field, value] : {std::pair{"C", std::string_view(opts.location.country)},
                              std::pair{"ST", std::string_view(opts.location.province)},
                              std::pair{"L", std::string_view(opts.location.locality)},
                              std::pair{"O", kCertificateOrganization}, std::pair{"CN", std::string_view(common_name)}}) {
    if (auto st = AddNameEntry(name.get(), field, value); !st) return Fail(st.error());
  }
  X509_set_subject_name(cert.get(), name.get());
  X509_set_issuer_name(cert.get(), name.get());
  X509_set_pubkey(cert.get(), key.key.get());
  if (auto st = AddUsages(cert.get()); !st) return Fail(st.error());
  if (auto st = AddAltNames(cert.get(), ips); !st) return Fail(st.error());

  // The signature covers the fields and extensions set above, so a change to them after this line
  // would invalidate it.
  if (X509_sign(cert.get(), key.key.get(), EVP_sha256()) <= 0) {
    return Fail(Errorf("x509: signature failed: {}", OpenSSLError("failed")));
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return Fail(Errorf("x509: cannot encode the certificate: {}", OpenSSLError("failed")));
  }
  return BioText(bio.get());
}

// The request carries the kCommonNameTimeout deadline. No failure reaches the caller: a failed
// request is logged, and an unreadable or incomplete answer gives an empty string without a log
// line.
std::string GetCommonName() {
  auto [ctx, cancel] = Context::WithTimeout(Context(), kCommonNameTimeout);
  edgef::api::Answer a = edgef::api::Request(&ctx, edgef::api::kOriginCore, "GET", "device/info/deviceinfo", "");
  cancel();
  if (a.error) {
    kLog.Error("failed to get serial number as CN:{}", *a.error);
    return "";
  }
  auto doc = nlohmann::json::parse(a.body, nullptr, false);
  if (!doc.is_object()) return "";
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return "";
  const auto serial = data->find("serialNumber");
  if (serial == data->end() || serial->is_null()) return "";
  // Text is taken without its quotes, other values as their JSON text: a serialNumber of "A7"
  // gives A7, and a bare number 1234 gives 1234.
  return serial->is_string() ? serial->get<std::string>() : serial->dump();
}

}  // namespace orvel::edge::httpserver
