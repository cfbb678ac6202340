// Main memory information: sizes in MB (bytes divided by 1,048,576, rounded down) and the
// used percentage, read from the kernel on every call.
//
//   auto info = memory::KRTProvider().GetInfo();
//   if (info) fmt::print("{} of {} MB used\n", info->used, info->total);
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::memory {

inline constexpr std::string_view kUnitMB = "MB";

struct Usage {
  float percent = 0;  // used / total * 100
};

struct Info {
  uint64_t total = 0;
  uint64_t used = 0;  // total - free - buffers - cached
  uint64_t available = 0;
  uint64_t unused = 0;  // total - used, of the rounded figures
  uint64_t buffers = 0;
  uint64_t cached = 0;  // page cache and reclaimable slab
  uint64_t free = 0;
  std::string unit;  // always "MB"
  Usage usage;
};

// {"percent"}.
nlohmann::ordered_json ToJson(const Usage& usage);
// {"total", "used", "available", "unused", "buffers", "cached", "free", "unit", "usage"},
// in this order.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
  [[nodiscard]] virtual Result<Usage> GetUsage() const = 0;
};

}  // namespace orvel::edge::osi::memory
