/*
 * Hands metrics and events to the remote agent and turns failed sends into log lines, since none
 * of these functions returns a status. The agent overloads wrap the agent in a local AgentSink and
 * call the sink overloads, which keeps logging and failure handling in one place. The two Set
 * functions call the agent directly, metric by metric.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/log/log.h"

namespace orvel::agent::helper {
namespace {

const log::Entry& SendLog() {
  static const log::Entry entry("helper");
  return entry;
}

}  // namespace

void SetReportedMetrics(remoteagent::RemoteAgent& agent, const std::vector<remoteagent::ReportedMetric>& metrics) {
  // The status is dropped, so one refused metric does not keep the later ones from being set.
  for (const auto& m : metrics) (void)agent.SetReportedMetric(m);
}

void SetManagedMetrics(remoteagent::RemoteAgent& agent, const std::vector<remoteagent::ManagedMetric>& metrics) {
  for (const auto& m : metrics) (void)agent.SetManagedMetric(m);
}

void SendMetrics(MetricSink& sink, const std::vector<remoteagent::ReportedMetric>& metrics) {
  if (metrics.empty()) return;
  // Checked first so that the texts are built only when they will be logged.
  if (log::Enabled(log::Level::kDebug)) {
    std::vector<std::string> texts;
    texts.reserve(metrics.size());
    for (const auto& m : metrics) texts.push_back(remoteagent::DebugText(m));
    SendLog().Debug("Sending metrics: [{}]", fmt::join(texts, " "));
  }
  if (auto st = sink.SendMetrics(metrics); !st) SendLog().Error("failed to send metrics: {}", st.error().message());
}

void SendMetrics(remoteagent::RemoteAgent& agent, const std::vector<remoteagent::ReportedMetric>& metrics) {
  AgentSink sink(agent);
  SendMetrics(sink, metrics);
}

void SendEvent(MetricSink& sink, const remoteagent::Event& event) {
  SendLog().Info("Sending event: {}", remoteagent::DebugText(event));
  if (auto st = sink.SendEvent(event); !st) SendLog().Error("failed to send event: {}", st.error().message());
}

void SendEvent(remoteagent::RemoteAgent& agent, const remoteagent::Event& event) {
  AgentSink sink(agent);
  SendEvent(sink, event);
}

}  // namespace orvel::agent::helper
