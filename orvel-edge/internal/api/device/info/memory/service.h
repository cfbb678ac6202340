// The memory resources: the component "memory" of boot phase "information". Its Start
// registers, below "/api/v1/device/info":
//
//   GET /memory         {"data": Info}    sizes in MB and the used percentage
//   GET /memory/usage   {"data": Usage}   the used percentage only
//
// A failing provider answers the error envelope with 500 and its error text.
//
//   phases[3].services = {..., {.name = "memory", .new_func = api::memory::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/info/memory/interface.h"

namespace orvel::edge::api::memory {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::memory::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
  std::shared_ptr<const osi::memory::Provider> provider_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::memory
