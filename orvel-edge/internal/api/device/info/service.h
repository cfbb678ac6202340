// The information summary resource: the component "information" of boot phase
// "information". Its Start registers GET "/api/v1/device/info", which answers
// {"data": Info} (processor, identity, host name, image, memory, last boot time), or
// the error envelope with 500 and the text of the first part that failed; no partial
// record is ever answered.
//
//   phases[3].services = {{.name = "information", .new_func = api::info::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the provider.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/info/interface.h"

namespace orvel::edge::api::info {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::info::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
  std::shared_ptr<const osi::info::Provider> provider_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::info
