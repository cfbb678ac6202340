// The WAN route list of the KRT3 platform, through the connection-manager access layer
// (`ov-connect-mgmt`). Every call runs the utility anew. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/network/route/interface.h"

namespace orvel::edge::osi::network::route {

// What `ov-connect-mgmt nwk_info <interface> --json -a` prints of the route.
struct ZRBInterface {
  std::string interfaceName{};
  std::string deviceType{};
  std::string networkType{};
  int64_t wanPriority = 0;
  bool defaultRoute = false;
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBInterface& out);

// The route list of the WAN interfaces as read: the default route is the last one that
// carries it; the list is sorted by priority.
Info toInfo(const std::vector<ZRBInterface>& wan);

class KRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<Info> GetInfo() const override;
  [[nodiscard]] Result<Settings> GetSettings() const override;
  [[nodiscard]] Status SetSettings(const Settings& settings, bool immediate) const override;
};

}  // namespace orvel::edge::osi::network::route
