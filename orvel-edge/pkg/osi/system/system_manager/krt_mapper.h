// The records that the system-management tool prints for every area (backup, snapshot,
// system failback) and the estimate record the REST resources answer with. Each area
// names the tool's records after itself ("OVSMBackupSize", "OVSMSnapshotSize"), and the
// read errors carry that name:
//
//   auto est = system_manager::ParseEstimate(r.output, "OVSMBackupEstimateSize", "OVSMBackupSize");
//   if (!est) return Fail(Wrap(est.error(), "failed to unmarshal backup size: {}", est.error()));
//   c.res.Json(200, {{"data", ToJson(system_manager::ToEstimateSize(*est))}});
//
// Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::system_manager {

// {"value": integer, "unit": text}
struct OVSMSize {
  int64_t value = 0;
  std::string unit;
};

// The output of "<area> create --size --json" (or "enable --size --json").
struct OVSMEstimateSize {
  OVSMSize requiredSpace;
  OVSMSize availableSpace;
  bool spaceSufficient = false;
};

// The estimate as the REST resources show it: the required space and its unit, the
// available space (in the tool's unit of the required space), and whether it suffices.
struct EstimateSize {
  int64_t estimatedSize = 0;
  int64_t availableSize = 0;
  bool spaceSufficient = false;
  std::string unit;
};

// {"estimatedSize", "availableSize", "spaceSufficient", "unit"}, in this order.
nlohmann::ordered_json ToJson(const EstimateSize& e);
// {"value", "unit"}.
nlohmann::ordered_json ToJson(const OVSMSize& s);

// estimatedSize and unit from the required space, availableSize from the available
// space (whose unit is not looked at).
EstimateSize ToEstimateSize(const OVSMEstimateSize& tool);

// Readers with the record names that their errors quote.
[[nodiscard]] Status ReadSize(const nlohmann::json& v, OVSMSize& out, std::string_view record);
[[nodiscard]] Status ReadEstimate(const nlohmann::json& v, OVSMEstimateSize& out, std::string_view record,
                                  std::string_view size_record);

// The whole output of an estimate read as one JSON object ("null" gives zeros).
[[nodiscard]] Result<OVSMEstimateSize> ParseEstimate(std::string_view output, std::string_view record,
                                                     std::string_view size_record);

}  // namespace orvel::edge::osi::system_manager
