// The device's GPS position: whether the receiver of the first cellular module is in use
// and the last position gpsd reported for it.
//
//   auto info = provider->GetInfo();   // {"mode": "auto", "autoSync": true, "latitude": 25.03, ...}
//
// Providers may be used from any threads at once.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::gps {

struct Info {
  std::string mode = "auto";
  // True when the first cellular module supports GPS, has it enabled and gpsd accepts
  // connections.
  bool autoSync = false;
  // Degrees as gpsd reports them; absent when there is no position.
  std::optional<double> latitude{};
  std::optional<double> longitude{};

  // {"mode", "autoSync", "latitude", "longitude"}; an absent position is null.
  nlohmann::ordered_json ToJson() const;
};

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
};

}  // namespace orvel::edge::osi::gps
