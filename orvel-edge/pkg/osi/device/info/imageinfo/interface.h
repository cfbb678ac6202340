// Image information: which system image the device runs (image version, option code,
// platform version, build date, boot loader version). KRTProvider asks the tools anew
// on every call; the daemon's readers use KeptKRTProvider, which keeps the answer until
// an upgrade (krt.h).
//
//   auto image = imageinfo::KRTProvider().GetInfo();
//   if (image) fmt::print("{}\n", image->krtVersion);
//
// Any number of providers may be used from any threads at once.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::imageinfo {

struct Info {
  std::string imageVersion;
  std::string optionCode;
  std::string krtVersion;  // the platform version
  std::string buildDate;
  std::optional<std::string> bootloaderVersion;  // present on success
  std::optional<std::string> biosVersion;        // never known on this platform
};

// {"imageVersion", "optionCode", "krtVersion", "buildDate", "bootloaderVersion",
// "biosVersion"}, in this order; an absent optional is null.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  // The image record, or the first failing step's error (and an empty record).
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
};

}  // namespace orvel::edge::osi::imageinfo
