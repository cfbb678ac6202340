// The Ethernet ports resource: the component "ethernet" of boot phase "network". Its
// Start registers, below "/api/v1/device/network/ethernets" (the conventions and the
// shared handlers are netif.h's):
//
//   GET    ""                                  {"count", "data": [Info]}
//   GET    "/:name"                            {"data": Info}
//   GET    "/:name/iostate"                    {"data": IOState}
//   PUT    "/:name/iostate"                    "Please reboot the device to take effect"
//   GET    "/:name/settings[?field=dhcpserver|profiles]"
//   PATCH  "/:name/settings[?immediate=true]"  {"data": Settings read back}
//   GET    "/:name/settings/profiles"          {"count", "data": [Profile]}
//   GET    "/:name/settings/profiles/:profile"
//   PATCH  "/:name/settings/profiles", "/:name/settings/profiles/:profile"
//   POST   "/:name/settings/profiles"
//   DELETE "/:name/settings/profiles/:profile" "profile deleted successfully"
//
// Changes are posted as MA26 by the acting user. Start and Stop are called by the
// bootstrap; requests run on the server's threads and share the stateless provider and
// the validator.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::network::ethernet {

inline constexpr std::string_view kGroupPath = "/api/v1/device/network/ethernets";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::network::ethernet::Provider> provider);

  // The routes, then the four address rules of the records.
  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void GetIOState(web::Context& c) const;
  void PutIOState(web::Context& c) const;

  core::Bootstrap& root_;
  std::shared_ptr<const osi::network::ethernet::Provider> provider_;
  validation::Validator validate_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::network::ethernet
