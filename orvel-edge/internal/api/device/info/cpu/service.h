// The processor resources: the component "cpu" of boot phase "information". Its Start
// registers, below "/api/v1/device/info":
//
//   GET /cpu         {"data": Info}    model, clocks, count and busy percentages
//   GET /cpu/usage   {"data": Usage}   busy percentages only
//
// Both measure the busy percentages since the previous reading of any caller (the
// daemon's busy meter, whose baseline New takes, so the first request measures since the
// start). A failing provider answers the error envelope with 500 and its error text.
//
//   phases[3].services = {..., {.name = "cpu", .new_func = api::cpu::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the provider.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/info/cpu/interface.h"

namespace orvel::edge::api::cpu {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::cpu::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
  std::shared_ptr<const osi::cpu::Provider> provider_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::cpu
