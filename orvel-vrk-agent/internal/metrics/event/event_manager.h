// EventManager: the agent's system-health and security events. `Start` checks once per
// boot whether the last reboot came without a proper shutdown, then runs one thread per
// monitor until `Stop`:
//   - storage health: the system disk rated "Urgent" or "Critical" by the daemon;
//   - storage usage: the system disk's data partitions at 85 % and 95 % full, each band
//     rate-limited by its own back-off;
//   - logins: SSH and console logins, successful or failed, from the system journal
//     ("journalctl" followed on its standard output);
//   - SIM and modem: a changed IMSI per SIM slot or a changed modem IMEI per cellular
//     interface, remembered across reboots in "/var/lib/orvel-vrk-agent/cellular.json";
//   - CPU temperature (when enabled and the product series has a thermal zone): alerts
//     while the zone stays at or above a threshold, repeated at growing intervals.
// Events are rows of catalogue.h, sent through helper::SendEvent to the environment's sink.
//
//   EventManager events;                        // the daemon over its socket
//   (void)events.Start(ctx, env);               // runs the reboot check before returning
//   ...
//   events.Stop();                              // cancels and joins every monitor
//
// Tests shorten the periods through the environment's configuration (and the fixed
// 15-minute SIM check through Options::cellular_interval), give the daemon's answers
// through Options::daemon, and may Bind an environment and call one check at a time (the
// collect... members) on a manager whose threads are not running, at times of their
// choosing.
//
// Thread safety: Start and Stop from one thread; each monitor owns its own fields. The
// collect... members are for the monitor threads and for tests, never both at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/collector/collector.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"

namespace orvel::agent::event {

// Marker of a boot whose reboot check is done; under /run, so gone after every boot.
inline constexpr char kLastRebootCheckFile[] = "/run/orvel-vrk-agent/check-last-reboot-failure";
// The SIM and modem records.
inline constexpr char kCellularStateFile[] = "/var/lib/orvel-vrk-agent/cellular.json";
inline constexpr char kThermalDir[] = "/sys/class/thermal";

// What the monitors read from the daemon; by default the agent's REST client.
struct Daemon {
  std::function<Result<edge_model::DeviceInfoResp>()> GetDeviceInfo;
  std::function<Result<edge_model::DisksInfoResp>()> GetDisksInfo;
  std::function<Result<edge_model::PartitionsResp>()> GetPartitions;
  std::function<Result<edge_model::CellularsInfoResp>()> GetCellularInfoResp;

  // The daemon over its socket (package api).
  static Daemon Rest();
};

// The SIM and modem records as "cellular.json" holds them.
struct SIMRecord {
  int Slot = 0;
  std::string IMSI;
  std::string LastSeen;  // RFC 3339, whole seconds, local offset
};
struct ModemRecord {
  std::string IMEI;
  std::string LastSeen;
};
struct CellularInterface {
  std::vector<SIMRecord> SIMs;
  ModemRecord Modem;
};
struct CellularState {
  std::map<std::string, CellularInterface> Interfaces;  // by interface name
};

// The file's text: indented by two spaces, keys of "interfaces" in ascending order, no
// line end after the closing brace.
std::string EncodeCellularState(const CellularState& state);
[[nodiscard]] Result<CellularState> DecodeCellularState(std::string_view text);

class EventManager final : public metrics::collector::Collector {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  struct Options {
    Daemon daemon = Daemon::Rest();
    // The period of the SIM and modem check.
    Clock::duration cellular_interval = std::chrono::minutes(15);
    // Thermal sensors by product series.
    const std::map<std::string, config::ThermalConfig>* thermal_table = &config::ThermalConfigMap();
    // The clock of the SIM and modem records' "lastSeen".
    std::function<WallClock::time_point()> wall_now = [] { return WallClock::now(); };
    // "last -x" is killed when it runs longer, as every tool the agent runs: the reboot
    // check runs inside the metrics manager's start.
    Clock::duration last_time_limit = std::chrono::seconds(30);
  };

  EventManager() : EventManager(Options{}) {}
  explicit EventManager(Options opts);
  ~EventManager() override;  // Stop
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Binds `env`, sets up the thermal zone and the threshold, runs the reboot check, then
  // starts the monitor threads, which run until `ctx` ends or Stop. Called once; returns
  // no error.
  [[nodiscard]] Status Start(const Context& ctx, const metrics::collector::Environment& env) override;
  // Cancels the monitors and waits for their threads; a manager never started only logs.
  void Stop() override;

  // Takes the sink, the log and the configuration (its "events" section is read here).
  void Bind(const metrics::collector::Environment& env);

  // One step or check of a monitor, as the threads run them (tests call them directly).
  void reportLastRebootFailure();
  void collectStorageHealth();
  void collectStorageUsage(Clock::time_point now);
  void collectImsiImeiChange();
  void initThermalZonePaths();
  int determineCPUTempThreshold();
  void collectCPUTemperature(Clock::time_point now);

  const std::string& thermalZoneTempPath() const { return thermalZoneTempPath_; }
  const std::string& thermalZoneShutdownPath() const { return thermalZoneShutdownPath_; }
  int cpuTempThreshold() const { return cpuTempThreshold_; }
  void setCPUTempThreshold(int degrees) { cpuTempThreshold_ = degrees; }

 private:
  // The rate limit of one storage-usage band.
  struct StorageUsageBand {
    std::vector<Clock::time_point> events;  // readings in the band, oldest first
    bool backoff = false;
    int eventCount = 0;  // events sent in this back-off, counted from the threshold
    Clock::time_point nextReport{};
  };

  void monitorStorageHealth();
  void monitorStorageUsage();
  void monitorLoginEvents();
  void monitorImsiImeiChange();
  void monitorCPUTemperature();
  // Runs `check` at once, then once per `period`, until the manager's context ends; a
  // check that overruns its period is followed at once by the next, later ticks missed.
  void RunTicker(Clock::duration period, const std::function<void(Clock::time_point)>& check) const;

  void cleanOldStorageUsageEvents(StorageUsageBand& band, Clock::time_point now) const;
  bool shouldSendStorageUsageEvent(StorageUsageBand& band, Clock::time_point now) const;
  void updateStorageUsageBackoff(StorageUsageBand& band, Clock::time_point now) const;
  void checkStorageUsageBackoffRelease(StorageUsageBand& band, Clock::time_point now) const;

  CellularState loadCellularState() const;
  void saveCellularState(const CellularState& state) const;

  struct Reading {
    int degrees = 0;
    bool found = false;
  };
  Reading getShutdownTemperature() const;
  [[nodiscard]] Result<int> getCPUTemperature() const;
  void checkCPUTempNotification(int current, int threshold, Clock::time_point now);
  void sendCPUTempAlert(int current, int threshold, Clock::duration next_interval);
  Clock::duration cpuTempRepeatInterval(int index) const;

  helper::MetricSink* sink_ = nullptr;  // set by Bind
  Options opts_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::vector<std::jthread> threads_;
  std::shared_ptr<const config::Config> config_;  // keeps events_ alive
  const config::EventsConfig* events_ = nullptr;
  StorageUsageBand storageUsage85_;
  StorageUsageBand storageUsage95_;
  log::Entry log_{"event"};
  bool cpuTempInAlert_ = false;
  Clock::time_point cpuTempLastNotifyTime_{};
  int cpuTempNotifyIndex_ = 0;
  int cpuTempThreshold_ = 0;
  std::string thermalZoneTempPath_;
  std::string thermalZoneShutdownPath_;
};

}  // namespace orvel::agent::event
