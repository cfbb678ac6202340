// The image information of the KRT3 platform: the version tool ("ov-ver -A -J") gives
// the image versions, the boot manager ("ov-boot-mgmt info ver -J") the boot loader's
// version. KRTProvider runs both anew on every call, 10 seconds each. Stateless; safe
// from any thread.
//
// KeptKRTProvider is what the daemon's readers use: the running image does not change
// while the daemon runs, unless the daemon changes its packages itself (an upgrade,
// which then calls ForgetKeptImage). So it is read once (by KRTProvider; readers that
// come while the first read runs share it) and kept until then. A failed read is not
// kept. Safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/interface.h"

namespace orvel::edge::osi::imageinfo {

// The members of "ov-ver -A -J" that the record takes; any others are not read.
struct OvVerInfo {
  std::string imageVersion;
  std::string optionCode;
  std::string krtVersion;
  std::string buildDate;
};

// What "ov-boot-mgmt info ver -J" prints.
struct VersionInfo {
  std::string version;
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, OvVerInfo& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, VersionInfo& out);

class KRTProvider final : public Provider {
 public:
  [[nodiscard]] Result<Info> GetInfo() const override;
};

class KeptKRTProvider final : public Provider {
 public:
  [[nodiscard]] Result<Info> GetInfo() const override;
};

// The next KeptKRTProvider read asks the tools again.
void ForgetKeptImage();

}  // namespace orvel::edge::osi::imageinfo
