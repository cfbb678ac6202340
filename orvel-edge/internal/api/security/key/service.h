// The security key resources: the component "key" of boot phase "security", through
// which an administrator lists, inspects, uploads and deletes the public keys used for
// signature verification. Its Start registers, below "/api/v1/security/keys":
//
//   GET    ""          {"count": n, "data": [key, ...]}                (upload order)
//   GET    "/:keyId"   {"data": key}
//   DELETE "/:keyId"   {"message": "Key deleted successfully"}         audit MA49
//   POST   "/upload"   multipart: value "name", file "file" -> {"data": key}   audit MA48
//
// A key is {"id", "name", "fingerprint", "uploadTime"}. A key id that is not a slug, a
// bad name or file name, a missing or oversized file and a file that holds no accepted
// public key answer 400; an unknown id 404 "key not found"; a name already used 409;
// file-system failures 500. The resources only check inputs and map errors: the key
// provider (osi/security/key) decides about keys. Audit records name "System".
//
//   phases[6].services = {{.name = "key", .new_func = api::security::key::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the provider, whose store orders access to the key files.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/security/key/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::security::key {

inline constexpr std::string_view kGroupPath = "/api/v1/security/keys";
// A public key in PEM takes a few kilobytes (an RSA key of 16384 bits under 3 KiB); a
// larger upload is no key and is refused before it is read.
inline constexpr uint64_t kMaxKeyFileBytes = 64 * 1024;

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::security::key::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void List(web::Context& c);
  void GetOne(web::Context& c);
  void Delete(web::Context& c);
  void Upload(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::security::key::Provider> provider_;
};

// The component over the daemon's key store, prepared here: a store that cannot be
// prepared throws keystore::KeyStoreFault, which stops the daemon's start.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::security::key
