// The image information resource: the component "imageinfo" of boot phase
// "information". Its Start registers GET "/api/v1/device/info/imageinfo", which answers
// {"data": Info} from the provider, or the error envelope with 500 and the provider's
// error text.
//
//   phases[3].services = {..., {.name = "imageinfo", .new_func = api::imageinfo::New}};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/interface.h"

namespace orvel::edge::api::imageinfo {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::imageinfo::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
  std::shared_ptr<const osi::imageinfo::Provider> provider_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::imageinfo
