// The host name resource: the component "hostname" of boot phase "information". Its
// Start registers, on "/api/v1/device/info/hostname":
//
//   GET    {"data": {"name": ..., "autoSync": ...}}
//   PATCH  {"name"?: N, "autoSync"?: bool}  ->  {"data": the record read after the change}
//
// PATCH switches automatic naming first, then sets the name. It refuses with 400 a body
// that does not read as the record (the reader's message; an empty body "EOF"), a name
// that is not a host name (the validator's line: 'max' beyond 64 characters, else
// 'hostname'), and a name while automatic naming stays on ("autoSync enabled, name must
// not be set" when the request switches it on, "autoSync enabled, must be disabled to
// set name" when it is on and the request leaves it); nothing runs then. A failing
// back-end answers 500 with its error text, and a failed change is logged (tag
// "hostname"). Changes are not audited.
//
//   phases[3].services = {..., {.name = "hostname", .new_func = api::hostname::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator, which locks internally.
#pragma once

#include <memory>

#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/info/hostname/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::hostname {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::hostname::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void Get(web::Context& c);
  void Patch(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::hostname::Provider> provider_;
  validation::Validator validator_;
  edgef::Logger log_{"hostname"};
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::hostname
