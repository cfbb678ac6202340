// The Wi-Fi interfaces resource: the component "wifi" of boot phase "network". Its Start
// registers, below "/api/v1/device/network/wifis", the shared handlers of netif.h and
// the access-point scan:
//
//   GET    ""                                   {"count", "data": [Info]}
//   GET    "/:name"                             {"data": Info}
//   GET    "/:name/scan"                        {"count", "data": [WiFiAP]} (a rescan first; not audited)
//   GET    "/:name/settings[?field=dhcpserver|profiles]"
//   PATCH  "/:name/settings[?immediate=true]"   JSON only; {"data": Settings read back}
//   GET    "/:name/settings/profiles"           {"count", "data": [Profile]}
//   GET    "/:name/settings/profiles/:profile"
//   PATCH  "/:name/settings/profiles", "/:name/settings/profiles/:profile"
//   POST   "/:name/settings/profiles"
//   DELETE "/:name/settings/profiles/:profile"  "profile deleted successfully"
//
// The profile password goes to the connection manager and nowhere else: answers and
// audit records show it as null. Changes are posted as MA26 by the acting user ("Wifi"
// in the settings message, "WiFi" in the profile messages).
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/network/wifi/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::network::wifi {

inline constexpr std::string_view kGroupPath = "/api/v1/device/network/wifis";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::network::wifi::Provider> provider);

  // The routes, then the four address rules of the records.
  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void Scan(web::Context& c) const;

  core::Bootstrap& root_;
  std::shared_ptr<const osi::network::wifi::Provider> provider_;
  validation::Validator validate_;
};

std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::network::wifi
