// CPU temperature events: the product series' thermal zone, the alert threshold, and
// alert episodes with repeats at growing intervals.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "common/root.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"
#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"
#include "orvel-vrk-agent/internal/shared/shared.h"

namespace orvel::agent::event {
namespace {

// How far below the shutdown trip point the derived threshold lies.
constexpr int kShutdownMargin = 10;

// One decimal integer, optionally signed, at the start of `text` after blanks; what
// follows it is not read (a kernel file ends in a line feed).
Result<int64_t> ScanInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Remembers where the digits begin, so that a sign with no digit after it counts as no number.
  // For "  +98999 C", start is 2, digits is 3 and the scan stops at 8, which hands "+98999" to
  // Atoi.
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Text that runs out before a digit, such as "" or "-", gives the EOF error; "hot" gives the
  // other. A line feed is not skipped as a blank, so "\n" alone also gives "expected integer".
  if (i == digits) return Fail(i == text.size() ? Error::New("unexpected EOF") : Error::New("expected integer"));
  return Atoi(text.substr(start, i - start));
}

// Milli-degrees to whole degrees, cut toward zero; readings beyond an int saturate.
int ToDegrees(int64_t milli) {
  // The cut decides what counts as reaching a threshold: 79999 becomes 79 and stays below 80.
  int64_t d = milli / 1000;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int>(d);
}

}  // namespace

// Has to run before determineCPUTempThreshold, which reads the shutdown path set here. The returns
// ahead of the path assignments leave both paths as they were.
void EventManager::initThermalZonePaths() {
  auto info = opts_.daemon.GetDeviceInfo();
  if (!info) {
    log_.Warn("Failed to get device info for thermal zone init: {}", info.error());
    return;
  }
  const std::string& series = info->ProductSeries;
  if (series.empty()) {
    log_.Warn("Product series is empty, thermal monitoring may not work");
    return;
  }
  const auto& table = *opts_.thermal_table;
  auto it = table.find(series);
  if (it == table.end()) {
    log_.Info("Product series '{}' not in thermal config map", series);
    return;
  }
  if (!it->second.Support) {
    log_.Info("Product series '{}' does not support thermal monitoring", series);
    return;
  }
  const std::string zone = RootPath(std::string(kThermalDir) + "/" + it->second.ThermalZone);
  thermalZoneTempPath_ = zone + "/temp";
  thermalZoneShutdownPath_ = zone + "/" + it->second.ShutdownNode;

  struct stat st {};
  if (::stat(thermalZoneTempPath_.c_str(), &st) != 0) {
    log_.Warn("Thermal zone temp file not found: {} (error: stat {}: {})", thermalZoneTempPath_, thermalZoneTempPath_,
              ErrnoText(errno));
    // An empty temperature path is what getCPUTemperature reports as not initialized. The shutdown
    // path goes too, so no threshold is derived from a zone that cannot be read.
    thermalZoneTempPath_.clear();
    thermalZoneShutdownPath_.clear();
    return;
  }
  if (::stat(thermalZoneShutdownPath_.c_str(), &st) != 0) {
    log_.Warn("Thermal zone shutdown file not found: {} (error: stat {}: {})", thermalZoneShutdownPath_,
              thermalZoneShutdownPath_, ErrnoText(errno));
    // Only the trip point is given up: readings go on, and without a configured threshold the
    // fallback applies.
    thermalZoneShutdownPath_.clear();
  }
  log_.Info("Initialized thermal zone for {}: temp={}, shutdown={}", series, thermalZoneTempPath_,
            thermalZoneShutdownPath_);
}

// Only returns the value; the caller stores it as the threshold that collectCPUTemperature
// compares with. A configured value of zero or less counts as not set. A trip point of 98999 reads
// as 98 degrees and gives 88.
int EventManager::determineCPUTempThreshold() {
  const auto& cfg = events_->CpuTemperature;
  if (cfg.Threshold > 0) {
    log_.Info("Using CPU temp threshold from config: {}°C", cfg.Threshold);
    return cfg.Threshold;
  }
  if (Reading shutdown = getShutdownTemperature(); shutdown.found) {
    int threshold = shutdown.degrees - kShutdownMargin;
    log_.Info("Using CPU temp threshold from shutdown temp: {}°C (shutdown: {}°C)", threshold, shutdown.degrees);
    return threshold;
  }
  log_.Info("Using fallback CPU temp threshold: {}°C", cfg.FallbackTemp);
  return cfg.FallbackTemp;
}

// The found flag keeps a failed read apart from a real reading of 0 degrees.
EventManager::Reading EventManager::getShutdownTemperature() const {
  if (thermalZoneShutdownPath_.empty()) return {};
  auto text = shared::ReadFile(thermalZoneShutdownPath_);
  if (!text) {
    log_.Warn("Failed to read shutdown temp from {}: {}", thermalZoneShutdownPath_, text.error());
    return {};
  }
  auto milli = ScanInteger(*text);
  if (!milli) {
    log_.Warn("Failed to parse shutdown temp: {}", milli.error());
    return {};
  }
  int degrees = ToDegrees(*milli);
  log_.Debug("Shutdown temp = {}°C (from {})", degrees, thermalZoneShutdownPath_);
  return {degrees, true};
}

Result<int> EventManager::getCPUTemperature() const {
  if (thermalZoneTempPath_.empty()) return Fail(Error::New("thermal zone not initialized"));
  auto text = shared::ReadFile(thermalZoneTempPath_);
  if (!text) {
    return Fail(Wrap(text.error(), "failed to read temperature from {}: {}", thermalZoneTempPath_, text.error()));
  }
  auto milli = ScanInteger(*text);
  if (!milli) return Fail(Wrap(milli.error(), "failed to parse temperature: {}", milli.error()));
  return ToDegrees(*milli);
}

void EventManager::monitorCPUTemperature() {
  RunTicker(events_->CpuTemperature.Interval, [this](Clock::time_point now) { collectCPUTemperature(now); });
}

// Opens, continues or closes an alert episode from one reading. The time comes from the caller, so
// all waits are measured between the times passed in. A failed reading returns early and leaves an
// open episode and its repeat schedule unchanged.
void EventManager::collectCPUTemperature(Clock::time_point now) {
  auto current = getCPUTemperature();
  if (!current) {
    log_.Error("Failed to get CPU temperature: {}", current.error());
    return;
  }
  const int threshold = cpuTempThreshold_;
  if (*current >= threshold) {
    if (!cpuTempInAlert_) {
      cpuTempInAlert_ = true;
      cpuTempLastNotifyTime_ = now;
      cpuTempNotifyIndex_ = 0;
      // A zero interval leaves the "next alert" suffix off the first message.
      sendCPUTempAlert(*current, threshold, Clock::duration::zero());
    } else {
      checkCPUTempNotification(*current, threshold, now);
    }
    return;
  }
  // With threshold 80 and hysteresis 5, 75 keeps the episode open and 74 closes it. Readings in
  // between send nothing and do not restart the repeat schedule.
  if (*current < threshold - events_->CpuTemperature.Hysteresis && cpuTempInAlert_) {
    log_.Info("CPU temperature back to normal: {}°C (threshold: {}°C)", *current, threshold);
    cpuTempInAlert_ = false;
    cpuTempNotifyIndex_ = 0;
  }
}

// initial × factor^index, cut to max; bounded in floating point before it becomes a
// count of nanoseconds, so that a long episode stays at the cap instead of wrapping.
EventManager::Clock::duration EventManager::cpuTempRepeatInterval(int index) const {
  const auto& b = events_->CpuTemperature.Backoff;
  const auto max = std::chrono::duration_cast<Clock::duration>(b.Max);
  double d =
      static_cast<double>(std::chrono::duration_cast<Clock::duration>(b.Initial).count()) * std::pow(b.Factor, index);
  // Written as a negation so that NaN ends here too, instead of reaching the integer cast. A zero
  // result makes the next hot check send at once.
  if (!(d > 0)) return Clock::duration::zero();
  if (d >= static_cast<double>(max.count())) return max;
  return Clock::duration(static_cast<Clock::rep>(d));
}

void EventManager::checkCPUTempNotification(int current, int threshold, Clock::time_point now) {
  // The index names the wait now running, and index + 1 the one announced. With 5 minutes and
  // factor 2, the first repeat comes after 5 minutes, announces 10, and raises the index to 1.
  if (now - cpuTempLastNotifyTime_ < cpuTempRepeatInterval(cpuTempNotifyIndex_)) return;
  sendCPUTempAlert(current, threshold, cpuTempRepeatInterval(cpuTempNotifyIndex_ + 1));
  // The next wait counts from this check, not from when the alert fell due, so a late check sends
  // one alert and no burst to catch up.
  cpuTempLastNotifyTime_ = now;
  ++cpuTempNotifyIndex_;
}

void EventManager::sendCPUTempAlert(int current, int threshold, Clock::duration next_interval) {
  std::string value = fmt::format(kCPUTempValue, current, threshold);
  if (next_interval > Clock::duration::zero()) {
    // Rounded to the nearest minute, halves away from zero.
    using std::chrono::minutes;
    // The cast drops part minutes, hence the 30 seconds added first. Only the message is rounded:
    // a wait of 2h0m29s is announced as 2h0m0s, yet a check after exactly 2 hours sends nothing.
    auto rounded = std::chrono::duration_cast<minutes>(next_interval + std::chrono::seconds(30));
    value += fmt::format(kCPUTempNextAlertSuffix, DurationText(rounded));
  }
  helper::SendEvent(*sink_, MakeEvent(kCPUTempTooHigh, std::move(value)));
  log_.Warn("CPU temperature alert: {}°C (threshold: {}°C)", current, threshold);
}

}  // namespace orvel::agent::event
