// The cloud's five commands of the application: reboot the device, delete it
// from the cloud, run a script archive, install a Debian package, and switch
// live telemetry on or off. RegisterCommands adds them to the SDK's command
// table; the SDK answers each request with the handler's code and status text.
//
//   app::RegisterCommands(agent, app::WithMetricsManager(*manager));
//   // after the writable metrics, before Start
//
// Reboot and Delete answer at once and do their slow part on a thread of
// their own; Run Script and OTA download the file, have the daemon run a
// generated wrapper script as a task and answer when the task ends (at most
// an hour after the upload). All log lines carry source "app". Handlers run on
// the SDK's command thread, one at a time. The handlers' shared state lives as
// long as the agent's command table; its end (or the end of
// `CommandOptions::context`) cuts every wait short and joins the threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/utils/download.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::metrics {
class MetricsManager;
}  // namespace orvel::agent::metrics

namespace orvel::agent::app {

namespace remoteagent = orvel::sdk::remoteagent;

inline constexpr char kRebootCommand[] = "Node Control/Reboot";
inline constexpr char kDeleteCommand[] = "Node Control/Delete";
inline constexpr char kRunScriptCommand[] = "Node Control/Run Script";
inline constexpr char kOTACommand[] = "Node Control/OTA";
inline constexpr char kPublishSystemMetricCommand[] = "Node Control/Publish System Metric";

struct CommandOptions {
  // Live telemetry of the metrics manager; leave both empty when there is no
  // manager.
  std::function<Status(const std::vector<std::string>& metrics, std::chrono::nanoseconds interval)> start_telemetry{};
  std::function<void()> stop_telemetry{};
  // Ends the agent's run once Delete is done; empty: one value on
  // signals::ShutdownSignal().
  std::function<void()> shutdown{};
  // The configuration (the live metric names); nullptr: the process's.
  config::GlobalConfigManager* config = nullptr;
  // Where Run Script and OTA make their directories; empty: the run's
  // temporary directory (shared::VRKTempDir), else TMPDIR or /tmp.
  std::string temp_dir{};
  std::chrono::milliseconds reboot_delay = std::chrono::seconds(3);
  std::chrono::milliseconds shutdown_delay = std::chrono::seconds(5);
  // How long a task is followed after the upload, and how often it is read.
  std::chrono::milliseconds task_timeout = std::chrono::hours(1);
  std::chrono::milliseconds task_poll = std::chrono::seconds(5);
  utils::DownloadOptions download{};
  // The agent's run: when it ends, waits end and the background threads stop.
  Context context{};
};

// `opts` with live telemetry switched by `manager` (StartTelemetryMonitor and
// StopTelemetryMonitor). The manager is held by reference: it must outlive the
// agent's command table.
CommandOptions WithMetricsManager(metrics::MetricsManager& manager, CommandOptions opts = {});

// Registers the five commands, in the order of the names above.
void RegisterCommands(remoteagent::RemoteAgent& agent, CommandOptions opts = {});

// The wrapper scripts that the daemon runs: the archive's "./run" from the
// directory it was unpacked into, and "dpkg -i" of the package. Every
// variable part is quoted for the shell.
std::string RunScriptWrapper(const std::string& dir);
std::string InstallPackageWrapper(const std::string& name, const std::string& path);

}  // namespace orvel::agent::app
