// The cellular modems resource: the component "cellular" of boot phase "network". Its
// Start registers, below "/api/v1/device/network/cellulars", the shared handlers of
// netif.h without an I/O-state route:
//
//   GET    ""                                   {"count", "data": [Info]}
//   GET    "/:name"                             {"data": Info}
//   GET    "/:name/settings"                    {"data": Settings} ("field" is ignored)
//   PATCH  "/:name/settings[?immediate=true]"   {"data": Settings read back}
//   GET    "/:name/settings/profiles"           {"count", "data": [Profile]}
//   GET    "/:name/settings/profiles/:profile"
//   PATCH  "/:name/settings/profiles", "/:name/settings/profiles/:profile"
//   POST   "/:name/settings/profiles"
//   DELETE "/:name/settings/profiles/:profile"  "profile deleted successfully"
//
// A `:profile` must be "Profile-<digits>", every profile a write names must exist, and a
// SIM slot must be one the modem has, before anything is written. The SIM PIN and the
// profile password go to the connection manager and nowhere else: answers and audit
// records show them as null. Changes are posted as MA26 by the acting user.
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/network/cellular/interface.h"

namespace orvel::edge::api::network::cellular {

inline constexpr std::string_view kGroupPath = "/api/v1/device/network/cellulars";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::network::cellular::Provider> provider);

  // The routes, then the four address rules of the records.
  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
  std::shared_ptr<const osi::network::cellular::Provider> provider_;
  validation::Validator validate_;
};

std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::network::cellular
