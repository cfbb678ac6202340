// The MQTT settings of the tunnel's configuration file (its keys stand at the top level
// of the file, beside the device profile). Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::tunvex::mqtt {

// "certificate": the broker's extra roots and the client's certificate.
struct TLSCertificate {
  std::string rootCaCertFile;
  std::string caCertFile;
  std::string caPkFile;
  std::string pkPassword;  // empty, absent or null: the key is not encrypted
};

struct Configuration {
  std::string protocolVersion;  // exactly "3.1.1": MQTT 3.1.1; anything else: 3.1
  std::string server;           // host:port
  std::string clientID;         // empty: a random UUID at each start
  int32_t keepAliveSec = 0;     // read but not applied: keep-alive is always 30 s
  bool certificateOverTLS = false;
  std::string userName;
  std::string password;
  std::string tlsVersion;  // "1.0", "1.1", "1.3"; anything else: 1.2
  bool insecureSkipVerify = false;
  TLSCertificate certificate;
  int32_t retryInterval = 0;  // seconds; 0 or less: 60
  bool mqttDebugEnable = false;
  int32_t limitConnectionTimeMins = 0;
  int32_t limitConnectionIdleTimeMins = 0;
};

// `retryInterval` with its replacement for 0 or less.
inline int32_t EffectiveRetryInterval(int32_t configured) { return configured > 0 ? configured : 60; }

}  // namespace orvel::tunvex::mqtt
