// A self-signed certificate in PEM for tests: a fresh P-256 key, valid from now for an
// hour, whose subject is the common name followed by any further (OID, ASN.1 string type,
// value) entries. Link OpenSSL::Crypto.
//
//   std::string ca = orvel::testutil::SelfSignedPem("cloud CA");
//   std::string dev = orvel::testutil::SelfSignedPem("device", {{"2.5.4.5", V_ASN1_UTF8STRING, "S-1"}});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace orvel::testutil {

struct NameEntry {
  const char* oid;
  int type;
  std::string value;
};

inline std::string SelfSignedPem(const std::string& cn, const std::vector<NameEntry>& entries = {}) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  for (const NameEntry& e : entries) {
    ASN1_OBJECT* obj = OBJ_txt2obj(e.oid, 1);
    X509_NAME_add_entry_by_OBJ(name, obj, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
                               static_cast<int>(e.value.size()), -1, 0);
    ASN1_OBJECT_free(obj);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace orvel::testutil
