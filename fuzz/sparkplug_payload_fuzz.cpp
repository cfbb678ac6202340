// Fuzzes the reading of the Sparkplug B payloads that the cloud publishes to the node
// (node commands and metric writes): the schema decoder, then each metric's written
// value as a write handler would receive it.
//
// Besides not crashing: a written value, reported again under its type word and read
// back, is the same value (bytearray aside: reporting takes a hexadecimal text).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "remote-agent-sdk/sparkplugb/schema.h"
#include "remote-agent-sdk/internal/agent/metric/sparkplugb/form_metric.h"

namespace spb = orvel::sdk::metric::sparkplugb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::sdk::sparkplugb::Payload payload;
  if (!payload.ParseFromArray(data, static_cast<int>(size))) return 0;
  for (const auto& m : payload.metrics()) {
    spb::WrittenValue written = spb::ReadWrittenValue(m);
    if (written.type.empty() || written.type == "bytearray") continue;
    orvel::sdk::metric::Metric again{.Name = m.name(), .Type = std::string(written.type), .Value = written.value,
                                     .Timestamp = 1};
    spb::SchemaMetric formed = spb::FormMetric(again);
    orvel::fuzz::Require(formed.datatype() == m.datatype(), "a written datatype changed on reporting");
    again.Value = spb::ReadWrittenValue(formed).value;
    orvel::fuzz::Require(spb::FormMetric(again).SerializeAsString() == formed.SerializeAsString(),
                         "a written value changed on reporting it again");
  }
  return 0;
}
