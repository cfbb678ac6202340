// The agent's configuration: the record `Config` with its built-in defaults, layered
// with "settings.yaml" (provisioned) and "user.yaml" (the settings the cloud changed) from
// "/etc/orvel/orvel-vrk-agent", and the process-wide holder `GlobalConfigManager` through
// which components read it and cloud-writable settings change it.
//
//   auto mgr = config::MustGetGlobalConfigManager();     // loads once per process
//   if (!mgr) return Fail(mgr.error());                    // ErrConfigurationError
//   std::shared_ptr<const config::Config> cfg = (*mgr)->GetConfig();
//   Status st = (*mgr)->UpdateConfig(
//       [&](config::Config& c) { c.Gps.Enabled = false; },
//       {{"gps", {{"enabled", false}}}});                  // what "user.yaml" gains
//
// A record behind a pointer from GetConfig never changes: an update installs a new one.
// Thread safety: every member of GlobalConfigManager may be called from any thread;
// listeners are called one change at a time, after the new record is current, and must
// not call UpdateConfig themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::agent::config {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct VRKServerConfig {
  std::string Host;
  // How long the agent's stop waits for a cloud command that is still running before it
  // leaves it (its answer is then lost).
  Duration CommandStopWait = 10s;
};

struct SecurityConfig {
  bool SkipTLSVerify = false;
  // Script and package downloads from plain "http" addresses: only for a site whose
  // file server has no TLS, since anyone on the path could replace what runs as root.
  bool AllowHTTPDownloads = false;
};

struct AvgCellularSignalStrengthEntity {
  bool Enabled = true;
  Duration Interval = 1h;
};
struct TrafficUsageDebugEntity {
  bool Enabled = false;
  Duration Interval = 10min;
};
struct CellularPerformanceDebugEntity {
  bool Enabled = true;
  Duration Interval = 10min;
};
struct DataTransmissionConfig {
  AvgCellularSignalStrengthEntity AvgCellularSignalStrength;
  TrafficUsageDebugEntity TrafficUsageDebug;
  CellularPerformanceDebugEntity CellularPerformanceDebug;
};

struct TrafficUsageEntity {
  bool Enabled = true;
  Duration Interval = 6h;
};
struct DataConsumptionConfig {
  TrafficUsageEntity TrafficUsage;
};

struct LiveMonitorConfig {
  Duration Interval = 10s;
  // Filled after loading, never from YAML (live telemetry's metric names).
  std::vector<std::string> AvailableMetrics;
  std::set<std::string> AvailableMetricsMap;  // the names above and "all"
};

struct EventsConfig {
  struct {
    Duration Interval = 24h;
  } StorageHealth;
  struct {
    Duration Interval = 1h;
    struct {
      int Threshold = 5;
      double Factor = 2.0;
      Duration Max = 24h;
    } Backoff;
  } StorageUsage;
  struct {
    bool Enabled = true;
    Duration Interval = 1min;
    Duration CheckInterval = 10min;
    Duration ReportInterval = 10min;
    struct {
      double Factor = 2.0;
      int Threshold = 5;
      Duration Max = 8h;
    } Backoff;
  } CellularBadSignal;
  struct {
    bool Enabled = true;
    int Threshold = 20;         // dB
    int NormalThreshold = -100;  // dBm
  } CellularSignalDrop;
  struct ConnectionEvents {
    bool Enabled = true;
    struct {
      Duration Window = 5min;
      int Threshold = 5;
    } Detection;
    struct {
      Duration Initial = 5min;
      double Factor = 2.0;
      Duration Max = 8h;
    } Backoff;
    struct {
      Duration StableTime = 30min;
    } Recovery;
  };
  ConnectionEvents WifiConnection;
  ConnectionEvents CellularConnection;
  struct {
    bool Enabled = true;
    Duration Interval = 10s;
    int Threshold = 0;     // degrees Celsius
    int FallbackTemp = 80;  // degrees Celsius
    int Hysteresis = 5;     // degrees Celsius
    struct {
      Duration Initial = 5min;
      double Factor = 2.0;
      Duration Max = 8h;
    } Backoff;
  } CpuTemperature;
};

struct GpsConfig {
  bool Enabled = true;
  Duration Interval = 1min;
};

// The whole configuration; a default-made record holds the built-in defaults.
struct Config {
  VRKServerConfig VRKServer;
  SecurityConfig Security;
  DataTransmissionConfig DataTransmission;
  DataConsumptionConfig DataConsumption;
  LiveMonitorConfig LiveMonitor;
  EventsConfig Events;
  GpsConfig Gps;
};

// Told of every accepted change, with the records before and after it.
class ConfigChangeListener {
 public:
  virtual ~ConfigChangeListener() = default;
  virtual void OnConfigChanged(const std::shared_ptr<const Config>& old_config,
                               const std::shared_ptr<const Config>& new_config) = 0;
};

// The directory of "settings.yaml" and "user.yaml", as the device knows it.
inline constexpr char kConfigDir[] = "/etc/orvel/orvel-vrk-agent";

class GlobalConfigManager {
 public:
  // Builds a manager from the files in `dir` (a real path, already below the root):
  // defaults, then "settings.yaml", then "user.yaml", filled, sanitised and validated.
  // Errors: "failed to parse default config: %w", "failed to parse user config: %w",
  // "configuration validation failed: %w". The process's manager comes from
  // MustGetGlobalConfigManager; this is for it and for tests.
  // With `notes`, it also says where each problem is, one line each, for the log: a file
  // that could not be read, YAML that does not parse, a value of the wrong type or one
  // that breaks its rule (the file, the line and the key), and keys that nothing reads
  // (ignored, as a misspelt one would be). The errors' texts stay as above.
  [[nodiscard]] static Result<std::unique_ptr<GlobalConfigManager>> Load(const std::string& dir,
                                                                        std::vector<std::string>* notes = nullptr);

  // The current record.
  std::shared_ptr<const Config> GetConfig() const;

  // Runs `updater` on a copy of the current record, validates it, merges `overrides` (a
  // JSON object nested as the YAML keys, holding only the keys that change; durations as
  // text such as "10m0s") into "user.yaml", installs the copy and tells the listeners.
  // On an error nothing changes in memory. Errors: "configuration validation failed: %w",
  // "failed to save user config: %w".
  [[nodiscard]] Status UpdateConfig(const std::function<void(Config&)>& updater,
                                    const nlohmann::ordered_json& overrides);

  // Listeners are not owned; one must be removed before it is destroyed.
  void AddListener(ConfigChangeListener* listener);
  // Removes the first registration of `listener`; an unknown one is ignored.
  void RemoveListener(ConfigChangeListener* listener);

 private:
  GlobalConfigManager(std::string dir, std::shared_ptr<const Config> config)
      : dir_(std::move(dir)), config_(std::move(config)) {}
  [[nodiscard]] Status SaveOverrides(const nlohmann::ordered_json& overrides) const;

  const std::string dir_;
  mutable std::shared_mutex mu_;  // guards config_ and listeners_
  std::shared_ptr<const Config> config_;
  std::vector<ConfigChangeListener*> listeners_;
  uint64_t next_ticket_ = 0;  // guarded by mu_: the order in which changes took it
  std::mutex callback_mu_;    // guards notified_: one change's notifications at a time
  std::condition_variable callback_cv_;
  uint64_t notified_ = 0;     // changes whose listeners have all been told
};

// The process's manager, loaded from kConfigDir (below ORVEL_ROOT) on the first call; later
// calls give the same outcome. A load failure gives ErrConfigurationError on every call.
[[nodiscard]] Result<GlobalConfigManager*> MustGetGlobalConfigManager();

// Where the process's configuration had problems (Load's notes), once it was loaded: for
// the daemon run to log beside ErrConfigurationError, which names nothing.
const std::vector<std::string>& LoadNotes();
// The same, but a load failure logs "failed to load config: %v" at fatal level and ends the
// process with status 1.
GlobalConfigManager& GetGlobalConfigManager();

// Part of loading, exposed for the writable settings: strips one leading "http://", else
// one leading "https://", from the server host.
void Sanitize(Config& config);
// Every rule of the record; the error holds one line per breach in the validator's form
// ("Key: 'Config.Gps.Interval' Error:Field validation for 'Interval' failed on the 'min' tag").
[[nodiscard]] Status Validate(const Config& config);

// Thermal sensors by product series (the device information's productSeries).
struct ThermalConfig {
  bool Support = false;
  std::string ThermalZone;
  std::string ShutdownNode;
};
const std::map<std::string, ThermalConfig>& ThermalConfigMap();

}  // namespace orvel::agent::config
