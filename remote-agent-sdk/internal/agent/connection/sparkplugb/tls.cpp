#include "remote-agent-sdk/internal/agent/connection/sparkplugb/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/openssl_ptr.h"

namespace orvel::sdk::sparkplugb {
namespace {

using orvel::BioPtr;
using orvel::PkeyPtr;
using orvel::X509Ptr;
using tls::MemBio;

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
  if (chain.empty()) return tls::UseKeyPair(ctx, chain, nullptr);  // its error for no certificate
  BioPtr bio = MemBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  return tls::UseKeyPair(ctx, chain, key.get());
}

}  // namespace

Result<SslCtxPtr> GetTLS(const TLSSettings& s, const logging::Logger& log) {
  std::string roots_error;
  auto ctx = tls::NewClientContext(roots_error);
  if (!ctx) return Fail(ctx.error());
  if (!roots_error.empty()) log.Debug("load system cert pool error: {}", roots_error);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
  for (const X509Ptr& cert : ReadCertificates(s.ca)) X509_STORE_add_cert(store, cert.get());  // duplicates are harmless
  ERR_clear_error();

  if (auto st = UseKeyPair(ctx->get(), s.certificate, s.privateKey); !st) return Fail(st.error());
  tls::UseOneVersion(ctx->get(), s.tlsVersion);
  if (s.insecureSkipVerify) {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  } else {
    tls::VerifyPeer(ctx->get(), s.server);
  }
  return std::move(*ctx);
}

}  // namespace orvel::sdk::sparkplugb
