/*
 * Sets up OpenSSL client contexts in steps: NewClientContext makes one, and the other functions
 * then give it a client identity, pin its protocol version and turn on peer verification. Each
 * step changes the SSL_CTX passed in and keeps no state here. Reported failures draw their reason
 * from OpenSSL's error queue, which belongs to the calling thread.
 */
#include "common/tls/client_context.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace orvel::tls {

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

BioPtr MemBio(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string OpensslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  // Entries left in the queue would be blamed on a later, unrelated failure.
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

Result<SslCtxPtr> NewClientContext(std::string& roots_error) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Error::New(OpensslError("tls: cannot make a client context")));
  roots_error.clear();
  // Missing roots do not fail the call: the context is still returned, and a non-empty roots_error
  // is the only sign.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) roots_error = OpensslError("cannot load the system's roots");
  return ctx;
}

Status UseKeyPair(SSL_CTX* ctx, const std::vector<X509Ptr>& chain, EVP_PKEY* key) {
  if (chain.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  // Starts at 1 because the leaf is already set; add1 takes a reference of its own, so the
  // caller's chain keeps its certificates.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return Fail(Error::New(OpensslError("tls: failed to add chain certificate")));
    }
  }
  return {};
}

void UseOneVersion(SSL_CTX* ctx, const std::string& version) {
  int v = TLS1_2_VERSION;
  if (version == "1.0") v = TLS1_VERSION;
  if (version == "1.1") v = TLS1_1_VERSION;
  if (version == "1.3") v = TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx, v);
  SSL_CTX_set_max_proto_version(ctx, v);
  // The system's security level stays: where its policy refuses TLS 1.0 and 1.1 the
  // handshake fails, and is retried like any failed connection, rather than fall back to
  // ciphers and digests the system has retired.
}

void VerifyPeer(SSL_CTX* ctx, const std::string& host) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (host.empty()) return;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  in6_addr any{};
  if (inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

}  // namespace orvel::tls
