// The TLS settings of the broker connection, as an OpenSSL client context: the system's
// roots plus those of `rootCaCertFile`, the client certificate (its key may carry legacy
// PEM encryption, opened with `pkPassword`), one fixed protocol version, and the
// broker's chain and name (the host part of `server`) verified in every handshake.
//
//   auto ctx = mqtt::GetTLS(conf, log);   // "root ca certificate is invalid(Insecure)"
//   if (!ctx) return Fail(ctx.error());
//
// Thread safety: the functions keep no state; a context is shared read-only once made.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "common/error.h"
#include "common/tls/client_context.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/mqtt/config.h"

namespace orvel::tunvex::mqtt {

// Both runs of the root-certificate pre-check reported an address mismatch.
inline const Error ErrInsecureRootCa = Error::New("root ca certificate is invalid(Insecure)");

using tls::SslCtxPtr;

[[nodiscard]] Result<SslCtxPtr> GetTLS(const Configuration& conf, const util::Logger& log);

}  // namespace orvel::tunvex::mqtt
