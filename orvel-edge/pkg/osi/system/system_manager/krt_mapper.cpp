/*
 * Reads the size and estimate records that the tool prints and maps them to the record that the
 * REST side shows. EstimateOf is the full path: it checks the exit status, parses the output,
 * reads the fields and converts the result, and it stops at the first failure. The record names
 * are passed down through each reader only so that errors can quote the area's own names.
 */
#include "orvel-edge/pkg/osi/system/system_manager/krt_mapper.h"

#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"

namespace orvel::edge::osi::system_manager {

// The ordered JSON type keeps the keys as written here, so moving a line changes the text that
// clients receive.
nlohmann::ordered_json ToJson(const EstimateSize& e) {
  return {{"estimatedSize", e.estimatedSize},
          {"availableSize", e.availableSize},
          {"spaceSufficient", e.spaceSufficient},
          {"unit", e.unit}};
}

nlohmann::ordered_json ToJson(const OVSMSize& s) { return {{"value", s.value}, {"unit", s.unit}}; }

EstimateSize ToEstimateSize(const OVSMEstimateSize& tool) {
  return {.estimatedSize = tool.requiredSpace.value,
          .availableSize = tool.availableSpace.value,
          .spaceSufficient = tool.spaceSufficient,
          .unit = tool.requiredSpace.unit};
}

Status ReadSize(const nlohmann::json& v, OVSMSize& out, std::string_view record) {
  return JsonRecord(v, std::string(record)).Field("value", out.value).Field("unit", out.unit).Finish();
}

Status ReadEstimate(const nlohmann::json& v, OVSMEstimateSize& out, std::string_view record,
                    std::string_view size_record) {
  // Both sizes share one record name, so an error in either reads the same, for example
  // "OVSMBackupSize.value", and does not tell which of the two was wrong.
  return JsonRecord(v, std::string(record))
      .Field("requiredSpace", [&](const nlohmann::json& m) { return ReadSize(m, out.requiredSpace, size_record); })
      .Field("availableSpace", [&](const nlohmann::json& m) { return ReadSize(m, out.availableSpace, size_record); })
      .Field("spaceSufficient", out.spaceSufficient)
      .Finish();
}

Result<OVSMEstimateSize> ParseEstimate(std::string_view output, std::string_view record,
                                       std::string_view size_record) {
  auto doc = ParseJson(output);
  if (!doc) return Fail(doc.error());
  // The members start at zero, false and empty, and these values remain for fields that the reader
  // does not set.
  OVSMEstimateSize est;
  if (auto st = ReadEstimate(*doc, est, record, size_record); !st) return Fail(st.error());
  return est;
}

Result<EstimateSize> EstimateOf(const cmdutils::ExecResult& r, std::string_view area, std::string_view record,
                                std::string_view size_record) {
  // Reading r.error is valid here because EstimateSucceeded returns true whenever no error is set.
  // Status 20 also passes this check and goes on to be parsed.
  if (!EstimateSucceeded(r)) return Fail(Wrap(*r.error, "failed to estimate {} size: {}", area, *r.error));
  auto est = ParseEstimate(r.output, record, size_record);
  if (!est) return Fail(Wrap(est.error(), "failed to unmarshal {} size: {}", area, est.error()));
  return ToEstimateSize(*est);
}

}  // namespace orvel::edge::osi::system_manager
