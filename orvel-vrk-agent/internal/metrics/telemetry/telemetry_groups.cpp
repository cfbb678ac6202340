/*
 * Samples interface byte counts and cellular signal data on background threads and sends them as
 * metrics through the agent's sink. A monitor's Start binds the environment, settles the period
 * and launches one thread through Group, which collects at once and then on every tick until its
 * context is cancelled. Stop cancels that context, stops the retimable ticker where there is one,
 * and joins the thread. A monitor runs once: after Start or Stop, a further Start returns success
 * and does nothing. The two debug monitors run on a RetimableTicker, so their interval can change
 * while they run.
 */
#include "orvel-vrk-agent/internal/metrics/telemetry/telemetry_groups.h"

#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/helper/convert.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/helper/network_stats.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"
#include "orvel-vrk-agent/internal/model/vrk_model/vrk_model.h"

namespace orvel::agent::metrics::telemetry {
namespace {

using sdk::remoteagent::ReportedMetric;

// A higher weight means a worse signal, and AverageSignalLevel relies on the range 0 to 3. The
// match is exact, so "good" in lower case weighs 3.
int SignalWeight(std::string_view text) {
  if (text == "Excellent" || text == "Good") return 0;
  if (text == "Fair") return 1;
  if (text == "Poor") return 2;
  return 3;  // "No Signal" and every text the daemon may add
}

ReportedMetric Int32Row(std::string_view leaf, int32_t v) {
  return {.Name = properties::CellularPerformanceDebugKey(leaf), .Type = "int32", .Value = v};
}

// One interface's transmitted and received byte counts, as one message.
void SendTxRx(helper::MetricSink& sink, std::string tx_name, std::string rx_name, uint64_t tx, uint64_t rx) {
  helper::SendMetrics(sink, {{.Name = std::move(tx_name), .Type = "uint64", .Value = tx},
                             {.Name = std::move(rx_name), .Type = "uint64", .Value = rx}});
}

}  // namespace

// The first collect runs before the ticker exists, so the first period is counted from the end of
// that collection.
void RetimableTicker::Run(const Context& ctx, config::Duration period, const std::function<void()>& collect) {
  collect();
  {
    std::unique_lock lock(mu_);
    ticker_ = std::make_shared<Ticker>(period);
  }
  while (true) {
    // The wait runs on a copy of the pointer with mu_ released. Holding the lock through Wait
    // would block Stop and Retime for up to a period, and without the copy Stop's reset could
    // destroy the ticker while it is waited on.
    std::shared_ptr<Ticker> t;
    {
      std::shared_lock lock(mu_);
      t = ticker_;
    }
    if (!t || !t->Wait(ctx)) return;
    collect();
  }
}

// A Stop during Run's first collect finds no ticker, and Run then creates one anyway. That loop
// ends only through its context, so the caller must cancel it as well, as StopGroup does.
void RetimableTicker::Stop() {
  std::unique_lock lock(mu_);
  if (ticker_) ticker_->Stop();
  ticker_.reset();
}

void RetimableTicker::Retime(const log::Entry& log, std::string_view group, config::Duration interval) {
  // A zero or negative interval is logged and refused, and the ticker keeps its present period.
  if (interval <= config::Duration::zero()) {
    log.Error("invalid {} interval: {}", group, DurationText(interval));
    return;
  }
  std::unique_lock lock(mu_);
  // There is no ticker until Run's first collect has returned, nor after Stop; the interval is
  // then dropped without a log line.
  if (!ticker_) return;
  // Run's copy points to this same ticker, so the reset reaches a loop that is already waiting.
  ticker_->Reset(interval);
  log.Debug("{} interval updated to: {}", group, DurationText(interval));
}

float AverageSignalLevel(const std::vector<std::string>& samples) {
  // -1 stands for "no samples"; returning here also keeps the division below from having a zero
  // divisor.
  if (samples.empty()) return -1.0f;
  // The keys are views into the strings of `samples`, which outlive this map.
  std::map<std::string_view, int> counts;
  for (const std::string& s : samples) ++counts[s];
  int sum = 0;
  for (const auto& [text, n] : counts) sum += n * SignalWeight(text);
  const double mean = static_cast<double>(sum) / static_cast<double>(samples.size());
  // The weights keep the mean within 0 to 3, and a value on a boundary falls into the worse band.
  // "Good", "Fair", "Poor" and "No Signal" sum to 6, a mean of 1.5, which gives level 1; three
  // "Good" and one "Poor" sum to 2, a mean of 0.5, which gives level 3.
  if (mean >= 0 && mean < 0.75) return 3.0f;
  if (mean >= 0.75 && mean < 1.5) return 2.0f;
  if (mean >= 1.5 && mean < 2.25) return 1.0f;
  if (mean >= 2.25 && mean <= 3) return 0.0f;
  return -1.0f;
}

std::vector<ReportedMetric> CellularPerformanceRows(const edge_model::CellularInfoResp& cell) {
  const auto& c = cell.Cellular;
  const auto& lte = c.CellularInfoLTE;
  const auto& nr = c.CellularInfoNR;
  const auto level_it = vrk_model::SiganlStrengthMap.find(c.SignalStrength);
  // A strength text that the map does not hold counts as level 0, not as an error.
  const int32_t level = level_it == vrk_model::SiganlStrengthMap.end() ? 0 : level_it->second;
  using helper::HexToInt;
  using helper::NAToInt;
  using helper::NAToIntWithNegative;
  // On LTE the NR level and cell identifiers are sent as -1, which overwrites what an earlier 5G
  // report left there. No rows are sent for NR rsrp, rsrq and sinr.
  if (c.RAT == "LTE") {
    return {Int32Row("lte/signalLevel", level),
            Int32Row("lte/rsrp", NAToInt(lte.RSRP)),
            Int32Row("lte/rsrq", NAToInt(lte.RSRQ)),
            Int32Row("lte/sinr", NAToInt(lte.SINR)),
            Int32Row("lte/eci", HexToInt(lte.ECI)),
            Int32Row("lte/enbpci", NAToIntWithNegative(lte.PCI)),
            Int32Row("lte/earfcn", NAToIntWithNegative(lte.ARFCN)),
            Int32Row("nr/signalLevel", -1),
            Int32Row("nr/nci", -1),
            Int32Row("nr/gnbpci", -1),
            Int32Row("nr/nrarfcn", -1)};
  }
  // The mirror of the LTE case: LTE level and identifiers become -1, and LTE rsrp, rsrq and sinr
  // get no rows.
  if (c.RAT == "5G") {
    return {Int32Row("nr/signalLevel", level),
            Int32Row("nr/rsrp", NAToInt(nr.RSRP)),
            Int32Row("nr/rsrq", NAToInt(nr.RSRQ)),
            Int32Row("nr/sinr", NAToInt(nr.SINR)),
            Int32Row("lte/signalLevel", -1),
            Int32Row("lte/eci", -1),
            Int32Row("lte/enbpci", -1),
            Int32Row("lte/earfcn", -1),
            Int32Row("nr/nci", HexToInt(nr.NCI)),
            Int32Row("nr/gnbpci", NAToIntWithNegative(nr.PCI)),
            Int32Row("nr/nrarfcn", NAToIntWithNegative(nr.ARFCN))};
  }
  // Both radios are in use here, so both sets of readings are sent. The single signal strength is
  // credited to NR, which leaves the LTE level at -1.
  if (c.RAT == "5G(NSA)") {
    return {Int32Row("nr/signalLevel", level),
            Int32Row("lte/signalLevel", -1),
            Int32Row("lte/rsrp", NAToInt(lte.RSRP)),
            Int32Row("lte/rsrq", NAToInt(lte.RSRQ)),
            Int32Row("lte/sinr", NAToInt(lte.SINR)),
            Int32Row("lte/eci", HexToInt(lte.ECI)),
            Int32Row("lte/enbpci", NAToIntWithNegative(lte.PCI)),
            Int32Row("lte/earfcn", NAToIntWithNegative(lte.ARFCN)),
            Int32Row("nr/rsrp", NAToInt(nr.RSRP)),
            Int32Row("nr/rsrq", NAToInt(nr.RSRQ)),
            Int32Row("nr/sinr", NAToInt(nr.SINR)),
            Int32Row("nr/nci", HexToInt(nr.NCI)),
            Int32Row("nr/gnbpci", NAToIntWithNegative(nr.PCI)),
            Int32Row("nr/nrarfcn", NAToIntWithNegative(nr.ARFCN))};
  }
  // Any other RAT text, the empty one included, yields no rows.
  return {};
}

// Group

void Group::BindGroup(const collector::Environment& env) {
  // The sink is kept by address, so it must outlive the thread that reports through it.
  sink_ = &env.sink;
  log_ = env.log;
}

// Runs `body` on its own thread under a child of `ctx`, so Cancel can end this group without
// touching the caller's context. It returns false, and starts nothing, once the group was started
// or stopped.
bool Group::StartThread(const Context& ctx, std::function<void(const Context&)> body) {
  if (started_ || stopped_) return false;
  started_ = true;
  auto [child, cancel] = Context::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::jthread([child = child, body = std::move(body)] { body(child); });
  return true;
}

// Returns true for the first call only, which lets StopGroup join and log once.
bool Group::Cancel() {
  if (stopped_) return false;
  stopped_ = true;
  cancel_();
  return true;
}

// For groups with a fixed period: the ticker is local to the thread, so nothing outside can retime
// it and the loop ends through the context.
bool Group::StartEvery(const Context& ctx, config::Duration period, std::function<void()> collect) {
  return StartThread(ctx, [period, collect = std::move(collect)](const Context& c) {
    collect();
    Ticker ticker(period);
    while (ticker.Wait(c)) collect();
    ticker.Stop();
  });
}

void Group::Join() {
  if (thread_.joinable()) thread_.join();
}

void Group::StopGroup(std::string_view name, RetimableTicker* ticker) {
  if (!Cancel()) return;
  // The thread may be waiting on this ticker; it is stopped after the cancel and before the join.
  if (ticker != nullptr) ticker->Stop();
  Join();
  log_.Info("{} monitoring stopped", name);
}

config::Duration Group::Period(config::Duration d, config::Duration fallback) const {
  if (d > config::Duration::zero()) return d;
  // The configuration's checks keep this from happening; a ticker cannot run on it.
  log_.Error("invalid interval {}, using {}", DurationText(d), DurationText(fallback));
  return fallback;
}

// trafficUsage

void TelemetryGroupTrafficUsageMonitor::Bind(const collector::Environment& env) {
  BindGroup(env);
  networkInterfaces_ = env.interfaces;
  config_ = env.config->DataConsumption.TrafficUsage;
}

Status TelemetryGroupTrafficUsageMonitor::Start(const Context& ctx, const collector::Environment& env) {
  // Checked here as well as in StartThread, because Bind would otherwise overwrite the sink, log
  // and settings while a running thread reads them.
  if (started_ || stopped_) return {};
  Bind(env);
  // The fallback is the interval of a default-constructed entity, that is, the configuration's own
  // default.
  const config::Duration period = Period(config_.Interval, config::TrafficUsageEntity{}.Interval);
  StartEvery(ctx, period, [this] { collect(); });
  log_.Info("trafficUsage monitoring started");
  return {};
}

void TelemetryGroupTrafficUsageMonitor::Stop() { StopGroup("trafficUsage"); }

void TelemetryGroupTrafficUsageMonitor::collect() {
  for (const NetworkInterface& iface : networkInterfaces_) {
    auto acc = helper::readZRBDatausage(iface.Name);
    if (!acc) {
      log_.Error("failed to get interface stats for {}: {}", iface.DeviceName, acc.error());
      // One unreadable interface is skipped for this tick; the others are still reported.
      continue;
    }
    SendTxRx(*sink_, properties::TrafficUsageGroupKey(iface.Name, "tx"),
             properties::TrafficUsageGroupKey(iface.Name, "rx"), acc->TxBytes, acc->RxBytes);
  }
}

// trafficUsageDebug

void TelemetryGroupTrafficUsageDebugMonitor::Bind(const collector::Environment& env) {
  BindGroup(env);
  networkInterfaces_ = env.interfaces;
  config_ = env.config->DataTransmission.TrafficUsageDebug;
}

Status TelemetryGroupTrafficUsageDebugMonitor::Start(const Context& ctx, const collector::Environment& env) {
  if (started_ || stopped_) return {};
  Bind(env);
  const config::Duration period = Period(config_.Interval, config::TrafficUsageDebugEntity{}.Interval);
  // `ticker_` belongs to the monitor, not to the thread, so SetInterval can reach it while the
  // loop runs.
  StartThread(ctx, [this, period](const Context& c) { ticker_.Run(c, period, [this] { collect(); }); });
  log_.Info("trafficUsageDebug monitoring started");
  return {};
}

void TelemetryGroupTrafficUsageDebugMonitor::Stop() { StopGroup("trafficUsageDebug", &ticker_); }

// Changes the running ticker alone; config_ keeps the interval it was bound with.
void TelemetryGroupTrafficUsageDebugMonitor::SetInterval(config::Duration interval) {
  ticker_.Retime(log_, "trafficUsageDebug", interval);
}

void TelemetryGroupTrafficUsageDebugMonitor::collect() {
  for (const NetworkInterface& iface : networkInterfaces_) {
    // The counters are read by device name, while the metric keys below are built from the
    // interface's Name.
    auto stats = helper::GetNetworkStats(iface.DeviceName);
    if (!stats) {
      log_.Error("failed to get interface stats for {}: {}", iface.DeviceName, stats.error());
      continue;
    }
    SendTxRx(*sink_, properties::TrafficUsageDebugKey(iface.Name, "tx"),
             properties::TrafficUsageDebugKey(iface.Name, "rx"), stats->TxBytes, stats->RxBytes);
  }
}

// avgCellularSignalStrength

TelemetryGroupAvgCellularSignalStrengthMonitor::TelemetryGroupAvgCellularSignalStrengthMonitor() {
  // clear() keeps the capacity, so this one reservation serves every later round of samples.
  signalData_.reserve(kSamplesPerReport);
}

void TelemetryGroupAvgCellularSignalStrengthMonitor::Bind(const collector::Environment& env) {
  BindGroup(env);
  config_ = env.config->DataTransmission.AvgCellularSignalStrength;
}

Status TelemetryGroupAvgCellularSignalStrengthMonitor::Start(const Context& ctx, const collector::Environment& env) {
  if (started_ || stopped_) return {};
  Bind(env);
  // The configured interval is the time between reports, so sampling runs kSamplesPerReport times
  // as often. The fallback is divided in the same way.
  const config::Duration period = Period(config_.Interval / kSamplesPerReport,
                                         config::AvgCellularSignalStrengthEntity{}.Interval / kSamplesPerReport);
  StartEvery(ctx, period, [this] { collect(); });
  log_.Info("avgCellularSignalStrength monitoring started");
  return {};
}

void TelemetryGroupAvgCellularSignalStrengthMonitor::Stop() { StopGroup("avgCellularSignalStrength"); }

void TelemetryGroupAvgCellularSignalStrengthMonitor::collect() {
  auto cells = api::GetCellularInfoResp();
  if (!cells) {
    log_.Error("failed to get cellular interfaces: {}", cells.error());
    return;
  }
  if (cells->empty()) return;
  const edge_model::CellularInfoResp& first = cells->front();
  // Ticks without a usable reading add no sample and do not count, so a report comes later than
  // the configured interval after failures or while the connection is disabled.
  if (first.ConnectionStatus == "disabled" || first.Cellular.SignalStrength.empty()) return;

  std::unique_lock lock(mu_);
  signalData_.push_back(first.Cellular.SignalStrength);
  ++collectCount_;
  log_.Debug("signal data: [{}]", fmt::join(signalData_, " "));
  // The count goes back to 0 together with the samples after a report, so the remainder is 0
  // exactly when kSamplesPerReport samples have been gathered.
  if (collectCount_ % kSamplesPerReport != 0) return;
  helper::SendMetrics(
      *sink_,
      {{.Name = properties::kAvgCellularSignalStrength, .Type = "float", .Value = AverageSignalLevel(signalData_)}});
  signalData_.clear();
  collectCount_ = 0;
}

// cellularPerformanceDebug

void TelemetryGroupCellularPerformanceDebugMonitor::Bind(const collector::Environment& env) {
  BindGroup(env);
  config_ = env.config->DataTransmission.CellularPerformanceDebug;
}

Status TelemetryGroupCellularPerformanceDebugMonitor::Start(const Context& ctx, const collector::Environment& env) {
  if (started_ || stopped_) return {};
  Bind(env);
  const config::Duration period = Period(config_.Interval, config::CellularPerformanceDebugEntity{}.Interval);
  StartThread(ctx, [this, period](const Context& c) { ticker_.Run(c, period, [this] { collect(); }); });
  log_.Info("cellularPerformanceDebug monitoring started");
  return {};
}

void TelemetryGroupCellularPerformanceDebugMonitor::Stop() { StopGroup("cellularPerformanceDebug", &ticker_); }

void TelemetryGroupCellularPerformanceDebugMonitor::SetInterval(config::Duration interval) {
  ticker_.Retime(log_, "cellularPerformanceDebug", interval);
}

void TelemetryGroupCellularPerformanceDebugMonitor::collect() {
  auto cells = api::GetCellularInfoResp();
  if (!cells) {
    log_.Error("failed to get cellular interfaces: {}", cells.error());
    return;
  }
  if (cells->empty()) return;
  // Only the first entry is reported. With an unrecognised RAT the list of rows passed on is
  // empty.
  helper::SendMetrics(*sink_, CellularPerformanceRows(cells->front()));
}

}  // namespace orvel::agent::metrics::telemetry
