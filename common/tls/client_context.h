// The parts of an OpenSSL client context that the MQTT clients (the remote-agent SDK and
// the tunnel) make alike: a context of their own, the client certificate chain with its
// key, one fixed protocol version, and the broker's name or address to verify.
//
//   orvel::tls::SslCtxPtr ctx = ...;                        // from NewClientContext()
//   if (auto st = orvel::tls::UseKeyPair(ctx.get(), chain, key.get()); !st) return Fail(st.error());
//   orvel::tls::UseOneVersion(ctx.get(), "1.2");
//   orvel::tls::VerifyPeer(ctx.get(), "broker.example.com");
//
// Thread safety: the functions keep no state; a context is shared read-only once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/error.h"
#include "common/openssl_ptr.h"

namespace orvel::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A read-only memory BIO over `text`, which must outlive it.
[[nodiscard]] BioPtr MemBio(const std::string& text);

// "<what>: <the library's first queued error>", or `what` alone; the queue is cleared.
[[nodiscard]] std::string OpensslError(std::string_view what);

// A client context trusting the system's roots ("load system cert pool" failures are the
// caller's to log: `roots_error` is set to the reason then).
[[nodiscard]] Result<SslCtxPtr> NewClientContext(std::string& roots_error);

// `chain` (leaf first) and its `key` as the context's client identity. Errors: "tls: failed
// to find any PEM data in certificate input" for an empty chain, "tls: private key does
// not match public key".
[[nodiscard]] Status UseKeyPair(SSL_CTX* ctx, const std::vector<X509Ptr>& chain, EVP_PKEY* key);

// One protocol version, both lowest and highest: "1.0", "1.1", "1.3", anything else 1.2.
// The security level is the system's for every version: where it refuses the two oldest,
// their handshakes fail.
void UseOneVersion(SSL_CTX* ctx, const std::string& version);

// The broker's chain verified in every handshake, and its certificate checked for `host`:
// as an address when it is one, as a name otherwise; an empty host checks no name.
void VerifyPeer(SSL_CTX* ctx, const std::string& host);

}  // namespace orvel::tls
