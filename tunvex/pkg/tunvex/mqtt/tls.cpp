#include "tunvex/pkg/tunvex/mqtt/tls.h"

#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/openssl_ptr.h"
#include "common/process.h"
#include "common/text_forms.h"
#include "tunvex/internal/util/file.h"

namespace orvel::tunvex::mqtt {
namespace {

using orvel::BioPtr;
using orvel::PkeyPtr;
using orvel::X509Ptr;
using tls::MemBio;
using tls::OpensslError;

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY"), its header lines and its
// decoded bytes.
struct PemBlock {
  std::string type;
  std::string header;
  std::vector<unsigned char> der;
};

// The next PEM block of `bio`; nullopt at the end (text that is no PEM block ends the
// reading too).
std::optional<PemBlock> NextBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{.type = name, .header = header, .der = std::vector<unsigned char>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

// Every certificate block without headers in `text`, added to the trusted roots.
void AddRoots(X509_STORE* store, const std::string& text) {
  BioPtr bio = MemBio(text);
  while (auto b = NextBlock(bio.get())) {
    if (b->type != "CERTIFICATE" || !b->header.empty()) continue;
    const unsigned char* p = b->der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b->der.size())));
    if (cert) X509_STORE_add_cert(store, cert.get());  // a duplicate is harmless
    ERR_clear_error();
  }
}

[[nodiscard]] Result<PkeyPtr> ParsePrivateKey(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key) return Fail(Error::New("tls: failed to parse private key"));
  return key;
}

// The certificate chain in `text` and `key` as the context's client identity.
[[nodiscard]] Status UseKeyPair(SSL_CTX* ctx, const std::string& cert_text, EVP_PKEY* key) {
  std::vector<X509Ptr> chain;
  BioPtr bio = MemBio(cert_text);
  while (auto b = NextBlock(bio.get())) {
    if (b->type != "CERTIFICATE") continue;
    const unsigned char* p = b->der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b->der.size())));
    if (!cert) return Fail(Error::New(OpensslError("x509: malformed certificate")));
    chain.push_back(std::move(cert));
  }
  return tls::UseKeyPair(ctx, chain, key);
}

int PassphraseCallback(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (pass->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// Key protected with a pass phrase: the first PEM block of the key file, decrypted
// (legacy PEM encryption with its "DEK-Info" header), paired with the certificates of
// the rest of the key file and the certificate file.
[[nodiscard]] Status UseEncryptedKeyPair(SSL_CTX* ctx, const TLSCertificate& c) {
  auto key_text = util::ReadFile(c.caPkFile);
  if (!key_text) return Fail(key_text.error());
  auto cert_text = util::ReadFile(c.caCertFile);
  if (!cert_text) return Fail(cert_text.error());

  BioPtr bio = MemBio(*key_text);
  auto block = NextBlock(bio.get());
  if (!block) return Fail(Errorf("tls: no PEM data in key file {}", c.caPkFile));
  char* rest = nullptr;
  const long rest_len = BIO_get_mem_data(bio.get(), &rest);
  const std::string remaining = std::string(rest, static_cast<size_t>(rest_len)) + *cert_text;

  EVP_CIPHER_INFO cipher;
  if (block->header.find("DEK-Info") == std::string::npos ||
      PEM_get_EVP_CIPHER_INFO(block->header.data(), &cipher) != 1 || cipher.cipher == nullptr) {
    ERR_clear_error();
    return Fail(Error::New("x509: no DEK-Info header in block"));
  }
  long len = static_cast<long>(block->der.size());
  std::string pass = c.pkPassword;
  if (PEM_do_header(&cipher, block->der.data(), &len, PassphraseCallback, &pass) != 1) {
    ERR_clear_error();
    return Fail(Error::New("x509: decryption password incorrect"));
  }
  block->der.resize(static_cast<size_t>(len));
  auto key = ParsePrivateKey(block->der);
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (!key) return Fail(key.error());
  return UseKeyPair(ctx, remaining, key->get());
}

// Key without pass phrase: the first private-key block of the key file, the
// certificates of the certificate file.
[[nodiscard]] Status UsePlainKeyPair(SSL_CTX* ctx, const TLSCertificate& c) {
  auto cert_text = util::ReadFile(c.caCertFile);
  if (!cert_text) return Fail(cert_text.error());
  auto key_text = util::ReadFile(c.caPkFile);
  if (!key_text) return Fail(key_text.error());
  BioPtr bio = MemBio(*key_text);
  while (auto b = NextBlock(bio.get())) {
    if (b->type != "PRIVATE KEY" && !b->type.ends_with(" PRIVATE KEY")) continue;
    // An encrypted block does not parse without its pass phrase.
    auto key = ParsePrivateKey(b->der);
    OPENSSL_cleanse(b->der.data(), b->der.size());
    if (!key) return Fail(key.error());
    return UseKeyPair(ctx, *cert_text, key->get());
  }
  return Fail(Error::New("tls: failed to find any PEM data in key input"));
}

// The pre-check asks openssl whether the root file's certificate matches the broker's
// host, once as an address and once as a name; only a mismatch in both counts.
[[nodiscard]] Status PreCheckRoot(const std::string& server, const std::string& root_file) {
  const std::string host = server.substr(0, server.find(':'));
  int mismatches = 0;
  for (const char* flag : {"-verify_ip", "-verify_hostname"}) {
    auto p = Process::Start({.argv = {"openssl", "verify", flag, host, root_file}});
    if (!p) continue;
    p->Wait();
    if (p->out().find("IP address mismatch") != std::string::npos) ++mismatches;
  }
  if (mismatches == 2) return Fail(ErrInsecureRootCa);
  return {};
}

}  // namespace

Result<SslCtxPtr> GetTLS(const Configuration& conf, const util::Logger& log) {
  // 1. Trusted roots.
  std::string roots_error;
  auto made = tls::NewClientContext(roots_error);
  if (!made) return Fail(made.error());
  SslCtxPtr ctx = std::move(*made);
  if (!roots_error.empty()) log.Infof("load system cert pool err, msg: {}", roots_error);
  const TLSCertificate& c = conf.certificate;
  if (!c.rootCaCertFile.empty()) {
    if (auto roots = util::ReadFile(c.rootCaCertFile)) AddRoots(SSL_CTX_get_cert_store(ctx.get()), *roots);
  }

  // 2. The client certificate.
  if (!c.caCertFile.empty() && !c.caPkFile.empty()) {
    auto st = c.pkPassword.empty() ? UsePlainKeyPair(ctx.get(), c) : UseEncryptedKeyPair(ctx.get(), c);
    if (!st) return Fail(st.error());
  }

  // 3. The pre-check of the root file.
  if (!conf.insecureSkipVerify && !c.rootCaCertFile.empty()) {
    if (auto st = PreCheckRoot(conf.server, c.rootCaCertFile); !st) return Fail(st.error());
  }

  // 4. One protocol version, both lowest and highest.
  tls::UseOneVersion(ctx.get(), conf.tlsVersion);

  // 5. The broker's chain and name are verified in every handshake.
  auto hp = util::SplitHostPort(conf.server);
  tls::VerifyPeer(ctx.get(), hp ? hp->host : std::string());
  return ctx;
}

}  // namespace orvel::tunvex::mqtt
