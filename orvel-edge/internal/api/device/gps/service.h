// The GPS resource: the component "gps" of boot phase "device". It owns the gpsd monitor:
// Start starts it and registers
//
//   GET /api/v1/device/gps   {"data": {"mode": "auto", "autoSync": bool, "latitude": n|null, "longitude": n|null}}
//
// and Stop closes the monitor's gpsd connection and joins its thread, so that no thread
// reads gpsd once the daemon's state goes away (requests still served after Stop start no
// monitor). A failing connection manager answers 500 with the provider's error text;
// gpsd not running is no failure.
//
//   phases[4].services = {..., {.name = "gps", .new_func = api::gps::New}};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the provider and the monitor, both safe from any thread.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/gps/interface.h"
#include "orvel-edge/pkg/osi/device/gps/monitor.h"

namespace orvel::edge::api::gps {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<osi::gps::Monitor> monitor,
          std::shared_ptr<const osi::gps::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override;

 private:
  core::Bootstrap& root_;
  std::shared_ptr<osi::gps::Monitor> monitor_;
  std::shared_ptr<const osi::gps::Provider> provider_;
};

// The component with the KRT3 platform's provider, watching gpsd on its usual port.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::gps
