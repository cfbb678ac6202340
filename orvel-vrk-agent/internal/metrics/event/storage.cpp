// Storage events: the system disk's health, and the usage of its data partitions in two
// rate-limited bands.
#include <fmt/format.h>

#include <cmath>

#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"
#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"

namespace orvel::agent::event {
namespace {

constexpr double kUsage85 = 85;
constexpr double kUsage95 = 95;
// How long a reading in a band counts towards its back-off threshold.
constexpr auto kUsageEventSpan = std::chrono::hours(8);

// The daemon's byte counts are summed as 64-bit two's complement numbers: absurd values
// wrap around rather than overflow.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

bool IsCheckedSystemDisk(const edge_model::DiskInfoResp& disk) { return disk.Health.Supported && disk.SystemDisk; }

// `base` × `factor`^`exponent`, cut to `max`. Reckoned in floating point and bounded before
// it becomes a count of nanoseconds: a large exponent must reach the cap, never wrap
// around. A factor below zero or not a number gives no delay.
std::chrono::nanoseconds GrowDelay(std::chrono::nanoseconds base, double factor, int exponent,
                                   std::chrono::nanoseconds max) {
  double d = static_cast<double>(base.count()) * std::pow(factor, exponent);
  if (!(d > 0)) return std::chrono::nanoseconds(0);
  if (d >= static_cast<double>(max.count())) return max;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace

void EventManager::monitorStorageHealth() {
  RunTicker(events_->StorageHealth.Interval, [this](Clock::time_point) { collectStorageHealth(); });
}

void EventManager::monitorStorageUsage() {
  RunTicker(events_->StorageUsage.Interval, [this](Clock::time_point now) { collectStorageUsage(now); });
}

void EventManager::collectStorageHealth() {
  auto disks = opts_.daemon.GetDisksInfo();
  if (!disks) {
    log_.Error("Failed to get disks info: {}", disks.error());
    return;
  }
  // No rate limit: a worn disk is reported at every check.
  for (const auto& disk : *disks) {
    if (!IsCheckedSystemDisk(disk)) continue;
    if (disk.Health.Status == "Urgent") {
      helper::SendEvent(*sink_, MakeEvent(kStorageNearEndOfLife, fmt::format(kStorageNearEndOfLifeValue, disk.Name)));
    } else if (disk.Health.Status == "Critical") {
      helper::SendEvent(*sink_, MakeEvent(kStorageEndOfLife, fmt::format(kStorageEndOfLifeValue, disk.Name)));
    }
  }
}

void EventManager::collectStorageUsage(Clock::time_point now) {
  auto disks = opts_.daemon.GetDisksInfo();
  if (!disks) {
    log_.Error("Failed to get disks info: {}", disks.error());
    return;
  }
  const edge_model::DiskInfoResp* system_disk = nullptr;
  for (const auto& disk : *disks) {
    if (IsCheckedSystemDisk(disk)) {
      system_disk = &disk;
      break;
    }
  }
  if (system_disk == nullptr) return;

  auto partitions = opts_.daemon.GetPartitions();
  if (!partitions) {
    log_.Error("Failed to get partitions info: {}", partitions.error());
    return;
  }
  // The data area: partitions 3 and 4 of the system disk.
  int64_t total = 0, used = 0, free = 0;
  for (const auto& p : *partitions) {
    if (!p.Name.starts_with(system_disk->Name)) continue;
    if (!p.Name.ends_with("p3") && !p.Name.ends_with("p4")) continue;
    total = WrappingAdd(total, p.Usage.Total);
    used = WrappingAdd(used, p.Usage.Used);
    free = WrappingAdd(free, p.Usage.Free);
  }
  if (total <= 0) return;
  const double sum = static_cast<double>(used) + static_cast<double>(free);
  const double usage = sum == 0 ? 0 : static_cast<double>(used) / sum * 100;

  // At most one event per check: at 95 % or more the 85 band counts as left.
  if (usage >= kUsage95) {
    storageUsage95_.events.push_back(now);
    cleanOldStorageUsageEvents(storageUsage95_, now);
    if (shouldSendStorageUsageEvent(storageUsage95_, now)) {
      helper::SendEvent(*sink_, MakeEvent(kStorageUsage95, fmt::format(kStorageUsage95Value, system_disk->Name)));
      updateStorageUsageBackoff(storageUsage95_, now);
    }
  } else {
    checkStorageUsageBackoffRelease(storageUsage95_, now);
  }
  if (usage >= kUsage85 && usage < kUsage95) {
    storageUsage85_.events.push_back(now);
    cleanOldStorageUsageEvents(storageUsage85_, now);
    if (shouldSendStorageUsageEvent(storageUsage85_, now)) {
      helper::SendEvent(*sink_, MakeEvent(kStorageUsage85, fmt::format(kStorageUsage85Value, system_disk->Name)));
      updateStorageUsageBackoff(storageUsage85_, now);
    }
  } else {
    checkStorageUsageBackoffRelease(storageUsage85_, now);
  }
}

void EventManager::cleanOldStorageUsageEvents(StorageUsageBand& band, Clock::time_point now) const {
  const Clock::time_point cutoff = now - kUsageEventSpan;
  std::erase_if(band.events, [&](Clock::time_point t) { return t <= cutoff; });
}

bool EventManager::shouldSendStorageUsageEvent(StorageUsageBand& band, Clock::time_point now) const {
  const auto& cfg = events_->StorageUsage;
  if (band.backoff) {
    if (now < band.nextReport) return false;
    ++band.eventCount;
    return true;
  }
  if (static_cast<int64_t>(band.events.size()) >= cfg.Backoff.Threshold) {
    band.backoff = true;
    band.eventCount = cfg.Backoff.Threshold;
    band.nextReport = now + cfg.Interval;
  }
  return true;
}

void EventManager::updateStorageUsageBackoff(StorageUsageBand& band, Clock::time_point now) const {
  if (!band.backoff) return;
  const auto& cfg = events_->StorageUsage;
  band.nextReport =
      now + GrowDelay(cfg.Interval, cfg.Backoff.Factor, band.eventCount - cfg.Backoff.Threshold, cfg.Backoff.Max);
}

void EventManager::checkStorageUsageBackoffRelease(StorageUsageBand& band, Clock::time_point now) const {
  if (!band.backoff || band.events.empty()) return;
  if (now - band.events.back() < events_->StorageUsage.Interval) return;
  band.backoff = false;
  band.eventCount = 0;
  band.events.clear();
  band.nextReport = {};
}

}  // namespace orvel::agent::event
