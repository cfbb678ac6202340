// The device identity resource: the component "deviceinfo" of boot phase "information".
// Its Start registers GET "/api/v1/device/info/deviceinfo", which answers
// {"data": Info} from the provider, or the error envelope with 500 and the provider's
// error text.
//
//   phases[3].services = {..., {.name = "deviceinfo", .new_func = api::deviceinfo::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"

namespace orvel::edge::api::deviceinfo {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::deviceinfo::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
  std::shared_ptr<const osi::deviceinfo::Provider> provider_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::deviceinfo
