// The WAN route list resource: the component "route", last of boot phase "network". Its
// Start registers, below "/api/v1/device/network/route":
//
//   GET ""           {"data": {"defaultRoute", "routeList"}}  the connection manager's live view
//   GET "/settings"  {"data": {"routeList": [names]}}         the configured failover order
//   PUT "/settings[?immediate=true]"  body {"routeList": [...]} -> the order as now configured
//
// A PUT names each interface once, each an Ethernet, Wi-Fi or modem interface of the
// connection manager (400 otherwise, nothing written); it posts no audit record.
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/network/route/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::network::route {

inline constexpr std::string_view kGroupPath = "/api/v1/device/network/route";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::network::route::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void GetInfo(web::Context& c) const;
  void GetSettings(web::Context& c) const;
  void PutSettings(web::Context& c) const;

  core::Bootstrap& root_;
  std::shared_ptr<const osi::network::route::Provider> provider_;
  validation::Validator validate_;
};

std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::network::route
