#include "remote-agent-sdk/internal/agent/connection/sparkplugb/tls.h"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/openssl_ptr.h"

namespace orvel::sdk::sparkplugb {
namespace {

using orvel::BioPtr;
using orvel::PkeyPtr;
using orvel::X509Ptr;

BioPtr MemBio(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string OpensslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Every certificate of `pem`, in order; text between and after the blocks is ignored.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ERR_clear_error();
  return certs;
}

// A key protected by a pass phrase is refused rather than asked for one.
int NoPassphrase(char*, int, int, void*) { return -1; }

[[nodiscard]] Status UseKeyPair(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  std::vector<X509Ptr> chain = ReadCertificates(cert_pem);
  if (chain.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  BioPtr bio = MemBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return Fail(Error::New(OpensslError("tls: failed to add chain certificate")));
    }
  }
  return {};
}

int TlsVersion(const std::string& v) {
  if (v == "1.0") return TLS1_VERSION;
  if (v == "1.1") return TLS1_1_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  return TLS1_2_VERSION;
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Result<SslCtxPtr> GetTLS(const TLSSettings& s, const logging::Logger& log) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Error::New(OpensslError("tls: cannot make a client context")));

  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    log.Debug("load system cert pool error: {}", OpensslError("cannot load the system's roots"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const X509Ptr& cert : ReadCertificates(s.ca)) X509_STORE_add_cert(store, cert.get());  // duplicates are harmless
  ERR_clear_error();

  if (auto st = UseKeyPair(ctx.get(), s.certificate, s.privateKey); !st) return Fail(st.error());

  // One version, both lowest and highest. The two oldest are below the library's
  // default security level; a broker configured for them gets them.
  const int version = TlsVersion(s.tlsVersion);
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  if (version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);

  if (s.insecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  in6_addr any{};
  if (inet_pton(AF_INET, s.server.c_str(), &any) == 1 || inet_pton(AF_INET6, s.server.c_str(), &any) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, s.server.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, s.server.c_str(), 0);
  }
  return ctx;
}

}  // namespace orvel::sdk::sparkplugb
