// The security settings resources: the component "security-general" of boot phase
// "security", through which an administrator or the cloud agent reads and changes the
// file-verification mode. Its Start registers, on "/api/v1/security/settings":
//
//   GET    {"data": {"fileVerificationMode": mode}}
//   PATCH  {"fileVerificationMode": mode}  ->  {"data": the request's setting}   audit MA47
//
// A body that does not read as the setting answers 400 with the reader's message, a
// mode other than "signature", "checksum" or "none" 400 with the validator's; a body
// without the mode keeps the stored one (and answers a null mode). A settings file that
// cannot be read or written answers 500 with the error's text.
//
//   phases[6].services = {..., {.name = "security-general", .new_func = api::security::general::New}};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator, which locks internally.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/security/general/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::security::general {

inline constexpr std::string_view kGroupPath = "/api/v1/security/settings";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::security::general::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void Get(web::Context& c);
  void Patch(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::security::general::Provider> provider_;
  validation::Validator validator_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::security::general
