// Processor information: model, clock frequencies, number of logical processors and
// busy percentages. A back-end without state of its own: the busy percentages measure
// against the previous reading of a process-wide meter (krt.h), which every caller
// shares, so each reading covers the time since the last one of any caller.
//
//   auto info = cpu::KRTProvider().GetInfo();
//   if (!info) return Fail(info.error());
//   c.res.Json(200, {{"data", cpu::ToJson(*info)}});
//
// Providers may be used from any threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::cpu {

struct Usage {
  float percent = 0;              // all processors together
  std::vector<float> perPercent;  // one per logical processor, in the kernel's order
};

struct Info {
  std::optional<float> maxFrequency;      // MHz; absent when unknown
  std::optional<float> currentFrequency;  // MHz; absent without cpufreq
  int numbersOfProcessors = 0;
  std::string modelName;
  Usage usage;
};

// {"percent", "perPercent"}.
nlohmann::ordered_json ToJson(const Usage& usage);
// {"maxFrequency", "currentFrequency", "numbersOfProcessors", "modelName", "usage"}, in
// this order; an absent frequency is null.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
  [[nodiscard]] virtual Result<Usage> GetUsage() const = 0;
};

}  // namespace orvel::edge::osi::cpu
