// The welcome record that login pages show before anyone has logged in: the device's
// model name, from the device-information back-end.
//
//   auto w = welcome::GetWelcome(osi::deviceinfo::KRT3Provider());
//   if (!w) throw HTTPErrorf(500, "failed to get welcome info, err:{}", w.error());
//   c.res.Json(200, {{"data", welcome::ToJson(*w)}});   // {"data":{"modelName":"KRT3-ME220-LX"}}
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"

namespace orvel::edge::welcome {

struct Welcome {
  std::string ModelName;  // "modelName"
};

nlohmann::ordered_json ToJson(const Welcome& w);

// The record from the provider's identity, or the provider's error.
[[nodiscard]] Result<Welcome> GetWelcome(const osi::deviceinfo::Provider& provider);

}  // namespace orvel::edge::welcome
