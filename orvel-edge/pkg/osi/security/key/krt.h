// The key provider of the KRT3 platform: keys in the key store (pkg/keystore), checked
// and used with OpenSSL (public_key.h). Holds nothing but its store; safe from any
// thread.
#pragma once

#include "orvel-edge/pkg/keystore/keystore.h"
#include "orvel-edge/pkg/osi/security/key/interface.h"

namespace orvel::edge::osi::security::key {

// The store over the daemon's key directory and index (kKeyDir, kKeyIndexPath below
// ORVEL_ROOT), prepared on first use.
[[nodiscard]] Result<keystore::KeyStore> OpenKeyStore();

class KRTProvider final : public Provider {
 public:
  explicit KRTProvider(keystore::KeyStore store) : store_(std::move(store)) {}

  [[nodiscard]] Status DeleteKeyByID(std::string_view id) const override;
  [[nodiscard]] Result<Key> GetKeyByID(std::string_view id) const override;
  [[nodiscard]] Result<Keys> GetKeys() const override;
  [[nodiscard]] Result<Key> Upload(std::string_view pem, std::string_view name) const override;
  [[nodiscard]] Status VerifyPEM(std::string_view pem, std::string_view name) const override;
  [[nodiscard]] Status VerifySignatureByID(const DataReader& data, std::string_view signature,
                                           std::string_view id) const override;
  [[nodiscard]] Status VerifySignatureByName(const DataReader& data, std::string_view signature,
                                             std::string_view name) const override;

 private:
  keystore::KeyStore store_;
};

}  // namespace orvel::edge::osi::security::key
