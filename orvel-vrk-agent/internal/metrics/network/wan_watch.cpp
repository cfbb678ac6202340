/*
 * Watches a directory for writes to one configuration file and reports the WAN order read from it.
 * Each write restarts a quiet-period timer, and when that runs out the file is parsed, the order
 * kept, and a metric sent if the value changed. The watch thread and the timer thread share the
 * timer state under one mutex and the order under another.
 */
#include "orvel-vrk-agent/internal/metrics/network/wan_watch.h"

#include "common/dir_watch.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/cmbus/wan_config.h"
#include "orvel-vrk-agent/internal/metrics/network/value_change.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"
#include "orvel-vrk-agent/internal/shared/shared.h"

namespace orvel::agent::network {

namespace properties = metrics::properties;

// The order of the member declarations matters here: opts_ is filled first, and timing_ refers to
// ownTimers_ when no clock is given.
WanConfigWatch::WanConfigWatch(helper::MetricSink& sink, Options opts)
    : sink_(sink),
      opts_(std::move(opts)),
      dir_(opts_.dir.empty() ? RootPath(cmbus::kConfigDir) : opts_.dir),
      file_(opts_.file.empty() ? RootPath(cmbus::kConfigFile) : opts_.file),
      ownTimers_(opts_.timing ? nullptr : std::make_unique<TimerQueue>()),
      timing_(opts_.timing ? *opts_.timing : *ownTimers_) {}

WanConfigWatch::~WanConfigWatch() { Stop(); }

void WanConfigWatch::monitorZRBConfiguration(std::stop_token stop) {
  auto watcher = DirWatcher::Open();
  if (!watcher) {
    log_.Error("failed to create file watcher: {}", watcher.error());
    return;
  }
  if (auto st = (*watcher)->Add(dir_); !st) {
    log_.Error("failed to watch directory {}: {}", dir_, st.error());
    return;
  }
  watching_ = true;
  for (;;) {
    auto ev = (*watcher)->Next(stop);
    if (!ev) {
      log_.Error("file watcher error: {}", ev.error());
      continue;
    }
    if (!*ev) break;
    // The whole directory is watched, so events for other files and events that are not writes are
    // dropped here.
    if ((*ev)->path != file_ || !(*ev)->write) continue;
    log_.Info("ZRB configuration file changed: {}", (*ev)->path);
    armReload();
  }
  watching_ = false;
}

void WanConfigWatch::armReload() {
  std::lock_guard lock(timerMu_);
  ++writesSeen_;
  // With a quiet time of 5 s, writes at 0, 3 and 6 s give one reload at 11 s. A reload that has
  // already begun is not stopped; the new one follows it.
  if (reloadTimer_ != 0) timing_.StopTimer(reloadTimer_);
  reloadTimer_ = timing_.AfterFunc(opts_.quiet, [this] {
    if (auto st = loadZRBConfiguration(); !st) log_.Error("failed to reload ZRB configuration: {}", st.error());
  });
}

Status WanConfigWatch::loadZRBConfiguration() {
  std::lock_guard lock(zrbLock);
  Result<std::string> text = shared::ReadFile(file_);
  if (!text) return Fail(Wrap(text.error(), "failed to read ZRB config: {}", text.error()));
  Result<std::vector<std::string>> names = cmbus::ParseWanPriority(*text);
  if (!names) return Fail(Wrap(names.error(), "failed to load ZRB config: {}", names.error()));
  // Kept even when the metric turns out unchanged, but only after reading and parsing have both
  // succeeded.
  wanInterfaces_ = std::move(*names);
  const std::string value = properties::BuildStringArray(wanInterfaces_);
  if (isValueChanged(sink_, log_, properties::kWanInterface, value)) {
    helper::SendMetrics(sink_, {{.Name = properties::kWanInterface, .Type = "string", .Value = value}});
  }
  return {};
}

void WanConfigWatch::Stop() {
  {
    std::lock_guard lock(timerMu_);
    if (reloadTimer_ != 0) timing_.StopTimer(reloadTimer_);
    reloadTimer_ = 0;
  }
  // After this the own queue ignores new timers, so a late armReload has no effect.
  if (ownTimers_) ownTimers_->Shutdown();
}

std::vector<std::string> WanConfigWatch::wanInterfaces() const {
  std::lock_guard lock(zrbLock);
  return wanInterfaces_;
}

uint64_t WanConfigWatch::writesSeen() const {
  std::lock_guard lock(timerMu_);
  return writesSeen_;
}

}  // namespace orvel::agent::network
