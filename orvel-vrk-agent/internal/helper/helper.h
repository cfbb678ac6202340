// helper: what the agent's collectors share. The four wrappers through which
// every metric and event reaches the RemoteAgent: registration before Start,
// and sends that log a failure and swallow it, so that a collector never stops
// because the cloud link is down. Collectors send through their MetricSink; the
// application's writable metrics through the agent itself.
//
//   helper::SendMetrics(agent, {{.Name = "system/cpuUsage", .Type = "float",
//   .Value = 12.5f}}); helper::SendEvent(agent, {.PrvdName = "system", .SrcName
//   = "ssh", .TagName = "login", .Value = "root"});
//
// The sends may be called from any thread; the Set... wrappers only before
// Start.
#pragma once

#include <vector>

#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::helper {

namespace remoteagent = orvel::sdk::remoteagent;

// Registers each metric, in order, as reported (no write handler).
void SetReportedMetrics(remoteagent::RemoteAgent& agent, const std::vector<remoteagent::ReportedMetric>& metrics);
// Registers each metric, in order, with its write handler.
void SetManagedMetrics(remoteagent::RemoteAgent& agent, const std::vector<remoteagent::ManagedMetric>& metrics);

// Sends the list as one message; an empty list does nothing. Logs "Sending
// metrics: ..." at debug level and a failure at error level.
void SendMetrics(MetricSink& sink, const std::vector<remoteagent::ReportedMetric>& metrics);
void SendMetrics(remoteagent::RemoteAgent& agent, const std::vector<remoteagent::ReportedMetric>& metrics);
// Logs "Sending event: ..." at info level, sends, and logs a failure at error
// level.
void SendEvent(MetricSink& sink, const remoteagent::Event& event);
void SendEvent(remoteagent::RemoteAgent& agent, const remoteagent::Event& event);

}  // namespace orvel::agent::helper
