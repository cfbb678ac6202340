// One cloud setting written into "user.yaml": the change spliced into the file as its
// administrator wrote it and read back to check it (what the agent does), against the
// merged tree written whole (what it did before, losing the comments). Both start from
// the file's text and the overrides' text, as an update does.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "orvel-vrk-agent/internal/config/yaml_splice.h"
#include "orvel-vrk-agent/internal/config/yaml_text.h"

namespace {

using orvel::agent::config::EmitYaml;
using orvel::agent::config::SameTree;
using orvel::agent::config::SpliceMerge;

// A user file of the size an installer and a few cloud changes leave.
const std::string kUserFile = R"(# Settings of this device that differ from the provisioned ones.
# The agent adds what the cloud changes; edit with care.

vrkServer:
  host: vrk.example.com   # the region's endpoint

dataTransmission:
  avgCellularSignalStrength: {enabled: true, interval: 1h}
  trafficUsageDebug:
    enabled: false
    interval: 10m0s
  cellularPerformanceDebug:
    enabled: true
    interval: 10m0s

events:
  cellularBadSignal:
    enabled: true
    interval: 1m
    checkInterval: 10m
  wifiConnection:
    detection: {window: 5m, threshold: 5}
    backoff:
      initial: 5m
      factor: 2.0
      max: 8h

gps:
  enabled: true     # the receiver is fitted
  interval: 1m
)";

const std::string kOverrides = "dataTransmission:\n  cellularPerformanceDebug:\n    enabled: false\n";

// The configuration's merge: nested mappings merge, other values replace, new keys append.
void MergeInto(const YAML::Node& src, YAML::Node dst) {
  for (const auto& kv : src) {
    YAML::Node have = dst[kv.first.Scalar()];
    if (have.IsMap() && kv.second.IsMap()) {
      MergeInto(kv.second, have);
    } else {
      dst[kv.first.Scalar()] = kv.second;
    }
  }
}

void BM_SplicedIntoTheFile(benchmark::State& state) {
  for (auto _ : state) {
    const YAML::Node doc = YAML::Load(kUserFile);
    const YAML::Node src = YAML::Load(kOverrides);
    YAML::Node merged = YAML::Clone(doc);
    MergeInto(src, merged);
    std::optional<std::string> text = SpliceMerge(kUserFile, doc, src);
    if (!text || !SameTree(YAML::Load(*text), merged)) state.SkipWithError("splice failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SplicedIntoTheFile);

void BM_TreeWrittenWhole(benchmark::State& state) {
  for (auto _ : state) {
    YAML::Node doc = YAML::Load(kUserFile);
    MergeInto(YAML::Load(kOverrides), doc);
    std::string text = EmitYaml(doc);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TreeWrittenWhole);

}  // namespace

BENCHMARK_MAIN();
