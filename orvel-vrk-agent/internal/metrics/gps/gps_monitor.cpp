/*
 * Reads the position at a steady interval on its own thread and sends it on only when it moved,
 * came back, or has been missing for several readings. Start binds the environment and launches
 * monitorGps, which calls collect on every tick; collect asks shouldReport for a verdict against
 * the previous reading and then stores the new one. That order matters, as the verdict rests on
 * the state before the current reading.
 */
#include "orvel-vrk-agent/internal/metrics/gps/gps_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"

namespace orvel::agent::metrics::gps {
namespace {

using Clock = std::chrono::steady_clock;
using properties::kNoFix;

// Longer intervals are treated as this one: far beyond any use, and short enough that a
// deadline computed from now cannot overflow the clock.
constexpr Clock::duration kMaxInterval = std::chrono::hours(24 * 365 * 100);

bool IsNoFix(double lat, double lng) { return lat == kNoFix && lng == kNoFix; }

}  // namespace

GpsMonitorManager::GpsMonitorManager(Options opts) : opts_(std::move(opts)), log_("gps") {
  if (!opts_.read) opts_.read = [] { return api::GetGpsInfoResp(); };
}

GpsMonitorManager::~GpsMonitorManager() { Stop(); }

void GpsMonitorManager::Bind(const collector::Environment& env) {
  sink_ = &env.sink;
  log_ = env.log;
  config_ = env.config->Gps;
}

Status GpsMonitorManager::Start(const Context& ctx, const collector::Environment& env) {
  // Bind writes fields the thread reads without a lock, so nothing is touched while one runs.
  if (thread_.joinable()) return {};
  Bind(env);
  auto [child, cancel] = Context::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::jthread([this, child = child] { monitorGps(child); });
  return {};
}

void GpsMonitorManager::Stop() {
  // Cancelling first ends the sleep in monitorGps; join alone could wait forever.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void GpsMonitorManager::monitorGps(Context ctx) {
  collect();
  Clock::duration every = std::min<Clock::duration>(config_.Interval, kMaxInterval);
  if (every <= Clock::duration::zero()) {
    // The configuration's checks keep this from happening; a ticker cannot run on it.
    log_.Error("invalid gps interval {}, using {}", config_.Interval.count(), config::GpsConfig{}.Interval.count());
    every = config::GpsConfig{}.Interval;
  }
  Clock::time_point next = Clock::now() + every;
  while (ctx.SleepFor(std::max(next - Clock::now(), Clock::duration::zero()))) {
    collect();
    // Ticks missed by a slow collection are dropped, not caught up.
    next += every;
    // With a 10 s interval, a tick due at 10 and finished at 25 gives next = 20, already past, so
    // the following one is set to 35.
    if (const auto now = Clock::now(); next <= now) next = now + every;
  }
}

GpsMonitorManager::Verdict GpsMonitorManager::shouldReport(double lat, double lng) const {
  std::shared_lock lock(mu_);
  if (!IsNoFix(lat, lng)) {
    if (IsNoFix(lastLat_, lastLng_)) return {true, "signal recovered"};
    if (std::fabs(lat - lastLat_) >= kMovementThreshold || std::fabs(lng - lastLng_) >= kMovementThreshold) {
      return {true, "position changed"};
    }
    return {false, "position change too small"};
  }
  // The count excludes the current reading, so the report falls on the reading after
  // kLossReportCount failures. collect then counts on past it, which makes this one report per
  // loss.
  if (consecutive999Count_ == kLossReportCount) return {true, "signal lost after 3 consecutive failures"};
  if (consecutive999Count_ < kLossReportCount) return {false, "signal lost, waiting for 3 consecutive failures"};
  return {false, fmt::format("signal lost, after {} consecutive failures", consecutive999Count_)};
}

void GpsMonitorManager::collect() {
  auto info = opts_.read();
  // A failed read leaves the state alone: it neither adds to a run of losses nor ends it.
  if (!info) {
    log_.Error("failed to get gps info: {}", info.error());
    return;
  }
  const double lat = info->Latitude.value_or(kNoFix);
  const double lng = info->Longitude.value_or(kNoFix);

  if (const Verdict v = shouldReport(lat, lng); v.report) {
    log_.Info("gps position changed, reporting to cloud: {}, {}", lat, lng);
    helper::SendMetrics(*sink_, {{.Name = properties::kLocationLat, .Type = "float", .Value = lat},
                                  {.Name = properties::kLocationLng, .Type = "float", .Value = lng}});
  } else {
    log_.Trace("gps skip reporting ({}): {}, {}", v.reason, lat, lng);
  }

  // Taken only now, because shouldReport locks the same mutex and a thread may not lock it twice.
  std::unique_lock lock(mu_);
  if (!IsNoFix(lat, lng)) {
    consecutive999Count_ = 0;
  } else if (!IsNoFix(lastLat_, lastLng_)) {
    consecutive999Count_ = 1;
  } else {
    ++consecutive999Count_;
  }
  lastLat_ = lat;
  lastLng_ = lng;
}

}  // namespace orvel::agent::metrics::gps
