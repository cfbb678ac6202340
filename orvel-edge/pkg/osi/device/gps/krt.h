// The GPS position on the KRT3 platform. The receiver sits in the first cellular module
// (the first of the cellular provider's list); whether it is in use is asked of the
// connection manager through `ov-connect-mgmt` ("GPS" <interface> "get_capability"/
// "get_state" "--json", 10 seconds each), and the position comes from the monitor's last
// gpsd report.
//
//   auto monitor = std::make_shared<gps::Monitor>();
//   gps::KRT3Provider provider(monitor);
//   auto info = provider.GetInfo();
//
// Every GetInfo starts the monitor in the background when none runs (it never waits for
// it), so after gpsd went away the position comes back with the requests that follow.
// Safe from any thread; the provider keeps nothing but its monitor and its source of
// cellular modules.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/gps/interface.h"
#include "orvel-edge/pkg/osi/device/gps/monitor.h"

namespace orvel::edge::osi::gps {

inline constexpr std::string_view kGPSCapabilitySupport = "Support";
inline constexpr std::string_view kGPSStateEnabled = "Enabled";

// The names of the device's cellular interfaces, in the order the cellular provider
// lists them.
using CellularNames = std::function<Result<std::vector<std::string>>()>;

// The names of the cellular provider's GetInfos, from a provider made for the call.
[[nodiscard]] Result<std::vector<std::string>> CellularInterfaceNames();

class KRT3Provider final : public Provider {
 public:
  explicit KRT3Provider(std::shared_ptr<Monitor> monitor, CellularNames cellulars = CellularInterfaceNames);

  // Errors: "failed to get cellular infos: %w", "failed to fetch ZRB GPS capability: %w",
  // "failed to fetch ZRB GPS state: %w". gpsd not running is no error: autoSync false.
  [[nodiscard]] Result<Info> GetInfo() const override;

 private:
  std::shared_ptr<Monitor> monitor_;
  CellularNames cellulars_;
};

}  // namespace orvel::edge::osi::gps
