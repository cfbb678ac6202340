// Uploaded public keys: accepting a key for upload, its fingerprint, listing and
// deleting keys, and verifying a detached signature over a data stream with a stored
// key chosen by id or by name. The key resources use it for management; the upload
// verification for checking signed uploads.
//
//   auto store = key::OpenKeyStore();                  // the daemon's key directory
//   if (!store) return Fail(store.error());
//   key::KRTProvider keys(*store);
//   if (auto st = keys.VerifyPEM(pem, "build"); !st) ...   // before every upload
//   auto k = keys.Upload(pem, "build");
//   Status ok = keys.VerifySignatureByID(key::ReadFromFd(fd), signature, k->id);
//
// Providers keep no state of their own (the store's files are the state); one may be
// used from any thread, and the store's lock orders access to the key files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/security/key/public_key.h"

namespace orvel::edge::osi::security::key {

// Where the daemon keeps its keys (device paths; resolve with RootPath).
inline constexpr std::string_view kKeyDir = "/var/lib/orvel-edge/security/userkey";
inline constexpr std::string_view kKeyIndexPath = "/var/lib/orvel-edge/security/userkey/key.json";

// VerifyPEM of a name that is already stored.
inline const Error ErrKeyNameExists = Error::New("key name already exists");

// A key as the resources show it.
struct Key {
  std::string id;
  std::string name;
  std::string fingerprint;
  std::string uploadTime;  // RFC 3339, local time

  // {"id", "name", "fingerprint", "uploadTime"}, in this order.
  nlohmann::ordered_json ToJson() const;
};

using Keys = std::vector<Key>;

class Provider {
 public:
  virtual ~Provider() = default;

  // The store's DeleteKeyByID.
  [[nodiscard]] virtual Status DeleteKeyByID(std::string_view id) const = 0;
  // The store's entry; its errors (keystore::ErrKeyNotFound among them) as they are.
  [[nodiscard]] virtual Result<Key> GetKeyByID(std::string_view id) const = 0;
  // Every key, in upload order.
  [[nodiscard]] virtual Result<Keys> GetKeys() const = 0;
  // Stores a key that passed VerifyPEM ("failed to get fingerprint: %v",
  // "failed to save key %s: %v").
  [[nodiscard]] virtual Result<Key> Upload(std::string_view pem, std::string_view name) const = 0;
  // The check before an upload: the name is free ("key name already exists") and the
  // bytes hold an accepted public key (the ErrKeyFormat refusals).
  [[nodiscard]] virtual Status VerifyPEM(std::string_view pem, std::string_view name) const = 0;
  // Verifies `signature` over what `data` yields with the key of this id or name
  // ("failed to read key with ID %q: %w", "failed to read key %q: %w", then the
  // refusals of VerifySignature). The data is consumed.
  [[nodiscard]] virtual Status VerifySignatureByID(const DataReader& data, std::string_view signature,
                                                   std::string_view id) const = 0;
  [[nodiscard]] virtual Status VerifySignatureByName(const DataReader& data, std::string_view signature,
                                                     std::string_view name) const = 0;
};

}  // namespace orvel::edge::osi::security::key
