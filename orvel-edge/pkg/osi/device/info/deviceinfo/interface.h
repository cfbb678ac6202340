// Device identity: which device the daemon runs on (serial number, product series,
// model name, secure-boot state). KRT3Provider asks the tools anew on every call;
// the daemon's readers use KeptKRT3Provider, which keeps the first answer (krt.h).
//
//   auto info = deviceinfo::KRT3Provider().GetInfo();
//   if (!info) return Fail(Wrap(info.error(), "failed to get device info: {}", info.error()));
//
// Any number of providers may be used from any threads at once.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::deviceinfo {

struct Info {
  std::string serialNumber;
  std::string productSeries;
  std::string modelName;
  std::string secureBoot;  // lower case
};

// {"serialNumber", "productSeries", "modelName", "secureBoot"}, in this order.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  // The identity, or the first failing step's error (and no part of the record).
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
};

}  // namespace orvel::edge::osi::deviceinfo
