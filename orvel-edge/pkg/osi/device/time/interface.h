// The device's clock and time zone. The back-end reads the zone from the system's files
// anew on every call and keeps no state.
//
//   auto now = time::KRTProvider().GetInfo();
//   if (now) log.Info("zone {}", now->timezone);
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::time {

struct Info {
  std::string timeUTC;    // RFC 3339, whole seconds, "Z"
  std::string timeLocal;  // the same instant in the device's zone, with its offset
  std::string timezone;   // a zone name of the time-zone database
};

// {"timeUTC", "timeLocal", "timezone"}, in this order.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  // The current time in UTC and in the device's zone, and the zone's name.
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
};

}  // namespace orvel::edge::osi::time
