// Network apply and reset: the component "network", first of boot phase "network".
// Changes made through the network-interface resources without "immediate" wait in the
// connection manager's memory; these two actions finish them. Its Start registers,
// below "/api/v1/device/network":
//
//   POST "/apply"   `reload -d` then `dyn_conf save`  -> {"message": "Reload successful"}
//   POST "/reset"   `default` then `reload`            -> {"message": "Reset successful"}
//
// Neither reads a body or query. A failing step answers 500 with its error text and
// posts nothing; success posts MA26 ("Apply network configuration" or "Reset network
// configuration") as the acting user, without detail.
//
//   phases[2].services = {{.name = "network", .new_func = api::network::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share nothing but the connection manager.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"

namespace orvel::edge::api::network {

inline constexpr std::string_view kGroupPath = "/api/v1/device/network";

class Service final : public core::Service {
 public:
  explicit Service(core::Bootstrap& root) : root_(root) {}

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
};

std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::network
