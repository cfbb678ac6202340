// The information summary: processor, device identity, host name, image, memory and the
// time of the last boot in one record, read from each back-end on every call (the
// identity and the image as the daemon keeps them).
//
//   auto info = info::KRTProvider().GetInfo();
//   if (!info) return Fail(info.error());   // the first failing part's error, unchanged
//
// Providers hold no state of their own; any number may be used from any threads at once.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/info/cpu/interface.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"
#include "orvel-edge/pkg/osi/device/info/hostname/interface.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/interface.h"
#include "orvel-edge/pkg/osi/device/info/memory/interface.h"

namespace orvel::edge::osi::info {

struct Info {
  cpu::Info cpu;
  deviceinfo::Info deviceInfo;
  hostname::Info hostname;
  imageinfo::Info imageInfo;
  memory::Info memory;
  std::string lastBootTime;  // RFC 3339, local time
};

// {"cpu", "deviceInfo", "hostname", "imageInfo", "memory", "lastBootTime"}, in this order.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  // The whole record, or the first failing part's error (and no partial record).
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
  // The boot time, else the current time; never fails.
  virtual std::string GetLastBootTime() const = 0;
};

}  // namespace orvel::edge::osi::info
