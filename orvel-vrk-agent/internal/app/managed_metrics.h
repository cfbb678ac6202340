// The agent's six writable metrics: the switches and intervals of the two
// debug telemetry groups, which change the configuration (and through its
// listeners the running groups), and the SSH server's port and on/off state.
// Each is registered with its initial value and a write handler that applies
// the cloud's value and reports the result as a reported metric.
//
//   auto &cfg = config::GetGlobalConfigManager();
//   app::RegisterManagedMetrics(agent, cfg);   // after the metrics manager
//                                              // exists, before agent.Start()
//   // the cloud writes "services/sshserver/port" = 2222: the drop-in file
//   holds
//   // "Port 2222", a running ssh.service restarts, 2222 is reported.
//
// A write never fails towards the cloud: a failure is logged (source "app")
// and the reported value shows what the handler says. A value of another kind
// than the metric's type word (a text for a switch, say) changes nothing and
// is logged. Registration runs once, before Start; the handlers run on the
// SDK's command thread, one at a time, and use `agent` and `config`, which
// must outlive the agent's node service.
#pragma once

#include <optional>

#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::app {

namespace remoteagent = orvel::sdk::remoteagent;

// The six writable metrics' names, from the metric catalogue.
using metrics::properties::kCellularPerformanceDebugEnabled;
using metrics::properties::kCellularPerformanceDebugInterval;
using metrics::properties::kSSHServerEnable;
using metrics::properties::kSSHServerPort;
using metrics::properties::kTrafficUsageDebugEnabled;
using metrics::properties::kTrafficUsageDebugInterval;

// Registers the six metrics, in the order above, with their initial values
// from `config` and the SSH server (port 0 and off when its configuration
// cannot be read, logged as "failed to get ssh config: ...").
void RegisterManagedMetrics(remoteagent::RemoteAgent& agent, config::GlobalConfigManager& config);
// The same with the process's configuration manager.
void RegisterManagedMetrics(remoteagent::RemoteAgent& agent);

// A written value as a switch: only a boolean.
std::optional<bool> WrittenBool(const remoteagent::Value& v);
// A written value as a 32-bit integer: any integer kind whose value fits.
std::optional<int32_t> WrittenInt32(const remoteagent::Value& v);

}  // namespace orvel::agent::app
