// The records that the system-management tool prints for every area (backup, snapshot,
// system failback) and the estimate record the REST resources answer with. Each area
// names the tool's records after itself ("OVSMBackupSize", "OVSMSnapshotSize"), and the
// read errors carry that name; the area's word ("backup", "snapshot", "failback") is in
// the failures of its runs:
//
//   auto est = system_manager::EstimateOf(system_manager::BackupEstimateSize(dir), "backup",
//                                         "OVSMBackupEstimateSize", "OVSMBackupSize");
//   c.res.Json(200, {{"data", ToJson(*est)}});
//   auto info = system_manager::InfoOf<OVSMBackupInfo>(system_manager::BackupInfo(dir), "backup",
//                                                      system_manager::kNoBackupExitStatus, ErrNoBackupFile);
//
// Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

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

// An area's estimate run ("create --size --json", "enable --size --json") as the REST
// record. Failures: "failed to estimate <area> size: %w" (the runner's error alone)
// unless EstimateSucceeded; "failed to unmarshal <area> size: %v".
[[nodiscard]] Result<EstimateSize> EstimateOf(const cmdutils::ExecResult& r, std::string_view area,
                                              std::string_view record, std::string_view size_record);

// An area's info run ("info --json") as the tool's record T (read by its ReadJson).
// Failures: `no_file` itself, unwrapped, when the tool exited with `no_file_status`;
// "failed to get <area> info: %w, log: %s" (the runner's error, the output) for another
// failure; "failed to unmarshal <area> info: %v" for output that does not read as T.
template <class T>
[[nodiscard]] Result<T> InfoOf(const cmdutils::ExecResult& r, std::string_view area, int no_file_status,
                               const Error& no_file) {
  if (r.error) {
    if (r.exit_status == no_file_status) return Fail(no_file);
    return Fail(Wrap(*r.error, "failed to get {} info: {}, log: {}", area, *r.error, r.output));
  }
  auto doc = ParseJson(r.output);
  if (!doc) return Fail(Wrap(doc.error(), "failed to unmarshal {} info: {}", area, doc.error()));
  T tool;
  if (auto st = ReadJson(*doc, tool); !st) {
    return Fail(Wrap(st.error(), "failed to unmarshal {} info: {}", area, st.error()));
  }
  return tool;
}

}  // namespace orvel::edge::osi::system_manager
