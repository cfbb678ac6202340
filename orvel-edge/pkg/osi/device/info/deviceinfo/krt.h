// The device identity of the KRT3 platform: the interface manager gives the serial
// number and the secure-boot state, the version tool the product series and the model
// name. Each call of KRT3Provider runs the three tools anew, one after the other, 10
// seconds each. Stateless; safe from any thread.
//
// KeptKRT3Provider is what the daemon's readers use: nothing of the identity changes
// while the daemon runs, so it is read once (by KRT3Provider; readers that come while
// the first read runs share it) and kept for the life of the process. A failed read is
// not kept: the next caller reads again. Safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"

namespace orvel::edge::osi::deviceinfo {

// What "ov-interface-mgmt deviceinfo --json" prints. Its model name is read, not used.
struct QUBTInterface {
  std::string serialNumber;
  std::string modelName;
  std::string secureBoot;
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);

class KRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<Info> GetInfo() const override;
};

class KeptKRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<Info> GetInfo() const override;
};

}  // namespace orvel::edge::osi::deviceinfo
