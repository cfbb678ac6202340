// The daemon's self-signed HTTPS key pair: a fresh ECDSA P-256 key and an X.509
// certificate for it that names the device (its serial number as the common name) and
// the addresses under which the device is reached. nginx serves it while no
// administrator has uploaded a pair of their own (http_server.h).
//
//   auto key = newECDSAPrivateKey();                       // key->pem: PKCS #8 PEM
//   if (!key) return Fail(Errorf("failed to create ECDSA private key: {}", key.error()));
//   auto cert = newECDSAPublicKey({"192.168.1.5", "127.0.0.1"}, *key, {});
//   // cert: "-----BEGIN CERTIFICATE-----\n..." with IP names 192.168.1.5, 127.0.0.1
//   // and the DNS name localhost, valid from a day before issue to 823 days after
//
// Key material never reaches a log. All functions may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

struct evp_pkey_st;

namespace orvel::edge::httpserver {

// How long a certificate is valid after its issue; it is also valid from one day before.
inline constexpr int kCertificateValidDays = 823;
inline constexpr std::string_view kCertificateOrganization = "Orvel Inc.";
// The name every certificate lists besides its addresses.
inline constexpr std::string_view kCertificateDNSName = "localhost";
// How long the common name may take to read.
inline constexpr std::chrono::seconds kCommonNameTimeout{5};

// The maker's location, as the certificate's subject gives it.
struct MakerLocation {
  std::string country = "TW";
  std::string province = "Taiwan";
  std::string locality = "Taipei";
};

struct CertificateOptions {
  MakerLocation location{};
  // The subject's common name (null: GetCommonName, the device's serial number).
  std::function<std::string()> common_name{};
  // The moment of issue (null: now).
  std::function<std::chrono::system_clock::time_point()> now{};
};

// A private key, owned.
using PrivateKey = std::shared_ptr<evp_pkey_st>;

struct NewKey {
  PrivateKey key;
  std::string pem;  // "-----BEGIN PRIVATE KEY-----" (PKCS #8)
};

// A new P-256 key from the system's random source. Errors: "failed to generate ECDSA
// key: %s", "failed to marshal ECDSA private key: %s".
[[nodiscard]] Result<NewKey> newECDSAPrivateKey();

// The self-signed certificate of `key` for `ips` (addresses that do not parse are left
// out), as PEM "CERTIFICATE". (It makes the certificate, despite its name.)
[[nodiscard]] Result<std::string> newECDSAPublicKey(const std::vector<std::string>& ips, const NewKey& key,
                                                    const CertificateOptions& opts);

// A serial number drawn uniformly from [0, 2^128), big-endian.
std::array<uint8_t, 16> randomSerialNumber();

// The device's serial number, read from the daemon's own device-information resource
// within kCommonNameTimeout; "" when that fails (logged "failed to get serial number as
// CN:" with the error).
std::string GetCommonName();

}  // namespace orvel::edge::httpserver
