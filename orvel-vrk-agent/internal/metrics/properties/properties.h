// PropertiesManager: builds the agent's initial set of reported metrics, each with its
// first value, so that the node's birth message carries the whole catalogue
// (catalogue.h). It reads the device's identity, versions, resources and network
// interfaces from the daemon, the interface counters from the kernel and the connection
// manager, and registers the rows with the RemoteAgent (no send).
//
//   properties::PropertiesManager pm(agent, config);
//   if (auto st = pm.SetDeviceProperties(); !st) return Fail(st.error());
//   auto lists = pm.SetNetworkProperties();          // the daemon's three interface lists
//   if (!lists) return Fail(lists.error());
//   (void)pm.SetGpsProperties();
//   (void)pm.SetEvent();
//
// Runs once, on the start-up thread, before the RemoteAgent starts: registration changes
// the agent's metric list without a lock. Keeps no state between calls.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::metrics::properties {

// One interface as live telemetry and the traffic groups know it.
struct NetworkInterface {
  std::string Name{};        // the connection manager's (the daemon's "name")
  std::string DeviceName{};  // the operating system's
};

// The daemon's interface lists as the initial set saw them (Ethernet statuses adjusted).
struct NetworkData {
  edge_model::EthernetsInfoResp Ethernets;
  edge_model::CellularsInfoResp Cellulars;
  edge_model::WifisInfoResp Wifis;
};

class PropertiesManager {
 public:
  // `config`: the configuration current when the manager is made (kept, not used by the
  // operations).
  PropertiesManager(sdk::remoteagent::RemoteAgent& agent, std::shared_ptr<const config::Config> config);

  // Reads device information, host name, image information, CPU, memory, disks and
  // partitions, in this order, and registers the 12 device rows in one call. The first
  // read error is returned and nothing is registered.
  [[nodiscard]] Status SetDeviceProperties();

  // Reads the Ethernet, cellular and Wi-Fi lists (the first error is returned before
  // anything is registered) and the default route, then registers per interface its rows,
  // the first cellular interface's rows and the two network-wide rows. Route, WAN and
  // counter failures are logged and fall back to "[]" or 0.
  [[nodiscard]] Result<NetworkData> SetNetworkProperties();

  // The three location rows, no fix yet. Never fails.
  [[nodiscard]] Status SetGpsProperties();
  // The events row. Never fails.
  [[nodiscard]] Status SetEvent();

 private:
  sdk::remoteagent::RemoteAgent& agent_;
  std::shared_ptr<const config::Config> config_;
  log::Entry log_{"properties_manager"};
};

}  // namespace orvel::agent::metrics::properties
