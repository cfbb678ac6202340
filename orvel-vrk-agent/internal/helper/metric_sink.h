// MetricSink: what a collector needs of the SDK once the node runs: the node's last value
// of a metric (to send only changes), and the metric and event sends. AgentSink is the
// sink of the running RemoteAgent; tests use helper::RecordingSink.
//
//   helper::AgentSink sink(agent);
//   helper::SendMetrics(sink, {{.Name = "system/cpuUsage", .Type = "float", .Value = 12.5f}});
//
// Thread safety: every operation may be called from any thread (the RemoteAgent's
// sends may be, once its Start has returned).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::helper {

class MetricSink {
 public:
  virtual ~MetricSink() = default;
  [[nodiscard]] virtual Result<sdk::remoteagent::ReportedMetric> GetMetric(const std::string& name) const = 0;
  [[nodiscard]] virtual Status SendMetrics(const std::vector<sdk::remoteagent::ReportedMetric>& metrics) = 0;
  [[nodiscard]] virtual Status SendEvent(const sdk::remoteagent::Event& event) = 0;
};

class AgentSink final : public MetricSink {
 public:
  // `agent` is shared, not owned, and must outlive the sink.
  explicit AgentSink(sdk::remoteagent::RemoteAgent& agent) : agent_(agent) {}
  Result<sdk::remoteagent::ReportedMetric> GetMetric(const std::string& name) const override {
    return agent_.GetMetric(name);
  }
  Status SendMetrics(const std::vector<sdk::remoteagent::ReportedMetric>& metrics) override {
    return agent_.SendMetrics(metrics);
  }
  Status SendEvent(const sdk::remoteagent::Event& event) override { return agent_.SendEvent(event); }

 private:
  sdk::remoteagent::RemoteAgent& agent_;
};

}  // namespace orvel::agent::helper
