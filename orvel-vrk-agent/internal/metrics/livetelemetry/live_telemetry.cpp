/*
 * Collects the selected system values on a thread of its own and hands them to the sink. Start
 * looks up the system disk, stores what the collections need and only then launches the thread,
 * which runs one pass at once and then one per deadline. A pass goes through the CPU, memory,
 * disk, cellular and traffic steps in that order, whatever order the keys were given in. The
 * traffic step alone depends on earlier passes: it subtracts the previous counters of each
 * interface. Stop cancels the context that the thread sleeps on and then joins it.
 */
#include "orvel-vrk-agent/internal/metrics/livetelemetry/live_telemetry.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/helper/convert.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"
#include "orvel-vrk-agent/internal/model/vrk_model/vrk_model.h"

namespace orvel::agent::livetelemetry {
namespace {

using Clock = std::chrono::steady_clock;

// Longer intervals are treated as this one: far beyond any use, and short
// enough that a deadline computed from now cannot overflow the clock.
constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::hours(24 * 365 * 100);

namespace catalogue = metrics::properties;
namespace remoteagent = orvel::sdk::remoteagent;

// A 32-bit float metric.
remoteagent::ReportedMetric Float(std::string name, float v) {
  return {.Name = std::move(name), .Type = "float", .Value = v};
}

// The RAT rule: the NR value on 5G, the LTE value on LTE, otherwise the first
// of LTE and NR that the modem knows; nothing when neither is known.
std::optional<float> RadioValue(const std::string& rat, const std::string& lte, const std::string& nr) {
  // The match is exact: "5G(NSA)" takes neither of these two branches and falls through to the
  // first known value. An exact match never looks at the other technology, so LTE with "N/A" gives
  // 0 even when NR has a reading.
  if (rat == "5G") return helper::NAToFloat(nr);
  if (rat == "LTE") return helper::NAToFloat(lte);
  // Only the exact text "N/A" counts as unknown; "n/a" is passed on for conversion and hides a
  // usable NR value.
  if (lte != "N/A") return helper::NAToFloat(lte);
  if (nr != "N/A") return helper::NAToFloat(nr);
  return std::nullopt;
}

// The name of the first disk that the daemon marks as the system disk.
Result<std::string> getSystemDisk() {
  auto disks = api::GetDisksInfo();
  if (!disks) return Fail(disks.error());
  for (const auto& d : *disks) {
    if (d.SystemDisk) return d.Name;
  }
  return Fail(Error::New("system disk not found"));
}

}  // namespace

TelemetryMonitorManager::TelemetryMonitorManager(Options opts) : opts_(std::move(opts)) {}

// The join has to happen here. mu_, log_, systemDisk_ and prevNetworkStats_ are declared after
// thread_ and so are destroyed before it, and the loop waits on its context, not on the stop
// request that jthread's destructor makes.
TelemetryMonitorManager::~TelemetryMonitorManager() { Stop(); }

Status TelemetryMonitorManager::Start(const Context& parent, const metrics::collector::Environment& env) {
  // A thread that ended because the parent was cancelled stays joinable, so Stop must come before
  // another Start in that case too.
  if (thread_.joinable()) return Fail(Error::New("telemetry monitor already started"));
  // Only the address is kept, so the sink must outlive the thread.
  sink_ = &env.sink;
  log_ = env.log;
  networkInterfaces_ = env.interfaces;
  metricsMap_ = {env.request.metrics.begin(), env.request.metrics.end()};
  // This caps the upper end only; zero and negative intervals pass through and are replaced in
  // monitorSystemUsage.
  interval_ = std::min(env.request.interval, kMaxInterval);
  // The lookup runs whichever keys were selected, and before the thread exists, so a failure
  // leaves nothing to join and Start can be tried again.
  auto disk = getSystemDisk();
  if (!disk) {
    log_.Error("failed to get system disk: {}", disk.error().message());
    return Fail(disk.error());
  }
  systemDisk_ = *disk;
  auto [ctx, cancel] = Context::WithCancel(parent);
  cancel_ = cancel;
  // The fields the thread reads are set before this line, since it reads them without a lock. The
  // lambda owns a copy of the context because the local one ends with Start.
  thread_ = std::jthread([this, ctx = ctx] { monitorSystemUsage(ctx); });
  log_.Info("telemetry monitoring started");
  return {};
}

void TelemetryMonitorManager::Stop() {
  // Cancelling first wakes a sleeping thread; joining first could wait forever. The joinable check
  // makes a repeated Stop harmless.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void TelemetryMonitorManager::monitorSystemUsage(Context ctx) {
  collect();
  const std::chrono::nanoseconds every =
      interval_ > std::chrono::nanoseconds::zero() ? interval_ : std::min(opts_.fallback_interval, kMaxInterval);
  Clock::time_point next = Clock::now() + every;
  while (true) {
    // An overdue deadline gives a negative remainder, which is raised to zero. A false result
    // means the context was cancelled, and it is the loop's only way out.
    if (!ctx.SleepFor(std::max(next - Clock::now(), Clock::duration::zero()))) return;
    collect();
    // Ticks missed by a slow collection are dropped, not caught up.
    next += every;
    // With a 10 s interval, a tick due at 20 that ends at 23 leaves the next at 30, so short
    // collections do not shift the rhythm. One that ends at 45 finds 30 already past and moves the
    // next to 55.
    if (const auto now = Clock::now(); next <= now) next = now + every;
  }
}

void TelemetryMonitorManager::collect() {
  std::lock_guard lock(mu_);
  if (Selected("cpuUsage")) collectCPU();
  if (Selected("memoryUsage")) collectMemory();
  // Three keys share one partition read; collectDisk then sends just the selected ones.
  if (Selected("systemDiskUsed") || Selected("systemDiskFree") || Selected("systemDiskPercent")) collectDisk();
  if (Selected("cellular1SignalLevel") || Selected("cellular1Rsrp") || Selected("cellular1Rsrq") ||
      Selected("cellular1Sinr"))
    collectCellular();
  if (Selected("trafficUsage")) collectTraffic();
}

void TelemetryMonitorManager::collectCPU() {
  auto cpu = api::GetCPUInfo();
  if (!cpu) {
    log_.Error("failed to get CPU usage: {}", cpu.error().message());
    return;
  }
  helper::SendMetrics(*sink_, {Float(catalogue::kCPUUsage, cpu->Usage.Percent)});
}

void TelemetryMonitorManager::collectMemory() {
  auto mem = api::GetMemoryInfo();
  if (!mem) {
    log_.Error("failed to get memory usage: {}", mem.error().message());
    return;
  }
  helper::SendMetrics(*sink_, {Float(catalogue::kMemoryUsage, mem->Usage.Percent)});
}

void TelemetryMonitorManager::collectDisk() {
  auto parts = api::GetPartitions();
  if (!parts) {
    log_.Error("failed to get partitions: {}", parts.error().message());
    return;
  }
  float used = 0, free = 0, total = 0;
  // With system disk "mmcblk0", "mmcblk0p3" and "mmcblk0p4" are summed, while "mmcblk0p1" and
  // "mmcblk1p3" are passed over.
  for (const auto& p : *parts) {
    // The system disk's data partitions.
    if (!p.Name.starts_with(systemDisk_) || !(p.Name.ends_with("p3") || p.Name.ends_with("p4"))) continue;
    used += static_cast<float>(p.Usage.Used);
    free += static_cast<float>(p.Usage.Free);
    total += static_cast<float>(p.Usage.Total);
  }
  double percent = 0;
  // Occupied means total minus free, not the used sum, so space that is neither used nor free
  // counts as occupied. Total 1000 and free 400 give 60; with no matching partition the value
  // stays 0 and nothing is divided by zero.
  if (total > 0) percent = (double{total} - double{free}) / double{total} * 100;
  std::vector<remoteagent::ReportedMetric> out;
  if (Selected("systemDiskUsed")) out.push_back(Float(catalogue::kSystemDiskUsed, used));
  if (Selected("systemDiskFree")) out.push_back(Float(catalogue::kSystemDiskFree, free));
  if (Selected("systemDiskPercent")) out.push_back(Float(catalogue::kSystemDiskPercent, static_cast<float>(percent)));
  helper::SendMetrics(*sink_, out);
}

void TelemetryMonitorManager::collectCellular() {
  auto cells = api::GetCellularInfoResp();
  if (!cells) {
    log_.Error("failed to get cellular interfaces: {}", cells.error().message());
    return;
  }
  if (cells->empty()) return;
  const auto& c = cells->front().Cellular;
  const auto& lte = c.CellularInfoLTE;
  const auto& nr = c.CellularInfoNR;
  std::vector<remoteagent::ReportedMetric> out;
  if (Selected("cellular1SignalLevel")) {
    // A strength text that the map does not know is sent as level 0 rather than left out.
    auto it = vrk_model::SiganlStrengthMap.find(c.SignalStrength);
    int level = it == vrk_model::SiganlStrengthMap.end() ? 0 : it->second;
    out.push_back(Float(catalogue::kCellular1SignalLevel, static_cast<float>(level)));
  }
  // The table holds references into `cells`, which must stay alive until the loop below is done.
  const struct {
    const char* key;
    const char* metric;
    const std::string& lte;
    const std::string& nr;
  } radio[] = {{"cellular1Rsrp", catalogue::kCellular1Rsrp, lte.RSRP, nr.RSRP},
               {"cellular1Rsrq", catalogue::kCellular1Rsrq, lte.RSRQ, nr.RSRQ},
               {"cellular1Sinr", catalogue::kCellular1Sinr, lte.SINR, nr.SINR}};
  for (const auto& r : radio) {
    if (!Selected(r.key)) continue;
    if (auto v = RadioValue(c.RAT, r.lte, r.nr)) out.push_back(Float(r.metric, *v));
  }
  helper::SendMetrics(*sink_, out);
}

void TelemetryMonitorManager::collectTraffic() {
  for (const NetworkInterface& iface : networkInterfaces_) {
    auto now = opts_.network_stats ? opts_.network_stats(iface.DeviceName) : helper::GetNetworkStats(iface.DeviceName);
    if (!now) {
      log_.Error("failed to get network stats: {} for {}", now.error().message(), iface.DeviceName);
      // The stored reading stays as it was, so the next successful delta also covers the time of
      // the failure.
      continue;
    }
    // The first reading of a device has nothing to be compared with; it is only stored as the
    // baseline and nothing is sent.
    if (auto prev = prevNetworkStats_.find(iface.DeviceName); prev != prevNetworkStats_.end()) {
      // A counter below its last reading was reset: all of it is new.
      auto delta = [](uint64_t cur, uint64_t old) { return cur >= old ? cur - old : cur; };
      helper::SendMetrics(*sink_, {{.Name = catalogue::TrafficUsageKey(iface.Name, "tx"),
                                    .Type = "uint64",
                                    .Value = delta(now->TxBytes, prev->second.TxBytes)},
                                   {.Name = catalogue::TrafficUsageKey(iface.Name, "rx"),
                                    .Type = "uint64",
                                    .Value = delta(now->RxBytes, prev->second.RxBytes)}});
    }
    // This must follow the send, because `prev` points at the very entry that is overwritten here.
    prevNetworkStats_[iface.DeviceName] = *now;
  }
}

}  // namespace orvel::agent::livetelemetry
