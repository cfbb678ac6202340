// The TLS settings of a broker connection as an OpenSSL client context: the system's
// roots plus the broker's `CA` certificates, the device certificate and key (PEM texts),
// one fixed protocol version, and the broker's chain and name verified in every
// handshake unless `InsecureSkipVerify`.
//
//   auto ctx = sparkplugb::GetTLS(broker, log);
//   if (!ctx) return Fail(ctx.error());   // "tls: failed to find any PEM data in key input"
//
// Thread safety: the function keeps no state; a context is shared read-only once made.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "common/error.h"
#include "common/tls/client_context.h"
#include "remote-agent-sdk/internal/logging/logging.h"

namespace orvel::sdk::sparkplugb {

using tls::SslCtxPtr;

// What GetTLS reads of a broker.
struct TLSSettings {
  std::string server;  // the name (or address) the broker's certificate must hold
  std::string certificate;
  std::string privateKey;
  std::string ca;
  std::string tlsVersion;  // "1.0", "1.1", "1.3"; anything else: 1.2
  bool insecureSkipVerify = false;
};

[[nodiscard]] Result<SslCtxPtr> GetTLS(const TLSSettings& s, const logging::Logger& log);

}  // namespace orvel::sdk::sparkplugb
