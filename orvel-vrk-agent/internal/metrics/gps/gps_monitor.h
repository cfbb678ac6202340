// GpsMonitorManager: reads the device's position from the daemon at the configured
// interval ("gps.interval") and reports "location/lat" and "location/lng" only when it
// matters: when the position moved by at least 0.001 degrees in either coordinate, when
// a fix comes back after a loss, and once when the fix has been lost for the fourth
// sample in a row. A parked device sends nothing.
//
//   gps::GpsMonitorManager gps;
//   (void)gps.Start(ctx, env);     // one collection at once, then one per "gps.interval"
//   ...
//   gps.Stop();                    // waits for the thread
//
// A coordinate the daemon leaves out (absent or null) counts as 999.999; both at 999.999
// is a sample without a fix. The interval is read once, at Start, from the environment's
// configuration. Tests may Bind an environment and call collect() on a monitor whose
// thread is not running.
//
// Thread safety: Start and Stop from one thread (the manager's); the collections run on
// the monitor's own thread; collect() is for that thread or a test, never both at once.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/collector/collector.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"

namespace orvel::agent::metrics::gps {

// A coordinate that moved by at least this much (degrees) is a new position.
inline constexpr double kMovementThreshold = 0.001;
// No-fix samples before this one that make a loss worth one report.
inline constexpr int kLossReportCount = 3;

class GpsMonitorManager final : public collector::Collector {
 public:
  struct Options {
    // Reads the position; empty: the daemon (api::GetGpsInfoResp).
    std::function<Result<edge_model::GpsInfoResp>()> read{};
  };

  GpsMonitorManager() : GpsMonitorManager(Options{}) {}
  explicit GpsMonitorManager(Options opts);
  ~GpsMonitorManager() override;  // Stop
  GpsMonitorManager(const GpsMonitorManager&) = delete;
  GpsMonitorManager& operator=(const GpsMonitorManager&) = delete;

  // Binds `env` and starts the thread under a context derived from `ctx`. Never fails; a
  // second Start while running does nothing.
  [[nodiscard]] Status Start(const Context& ctx, const collector::Environment& env) override;
  // Cancels the thread's context and waits until the thread has ended.
  void Stop() override;

  // Takes the sink, the log and the "gps" section of the configuration.
  void Bind(const collector::Environment& env);

  // One collection: read, decide, report or skip, remember the sample.
  void collect();

 private:
  struct Verdict {
    bool report = false;
    std::string reason;
  };
  void monitorGps(Context ctx);
  Verdict shouldReport(double lat, double lng) const;

  helper::MetricSink* sink_ = nullptr;  // set by Bind
  Context::CancelFunc cancel_{};
  std::jthread thread_{};
  config::GpsConfig config_{};
  Options opts_;
  mutable std::shared_mutex mu_;  // guards lastLat_, lastLng_, consecutive999Count_
  double lastLat_ = 0;
  double lastLng_ = 0;
  log::Entry log_;
  int consecutive999Count_ = 0;
};

}  // namespace orvel::agent::metrics::gps
