// WanConfigWatch: follows the connection manager's configuration file and reports its
// WAN failover order as the metric "network/wanInterface" whenever the file is written
// and the order differs from the value the SDK last holds. A burst of writes leads to
// one reload, `quiet` (5 seconds) after the last write. The file is not read at start:
// the first value comes from the initial metric set.
//
//   WanConfigWatch wan(sink, {});
//   std::jthread t([&](std::stop_token st) { wan.monitorZRBConfiguration(st); });
//   ...
//   t.request_stop(); t.join();
//   wan.Stop();              // drops a reload still pending
//
// Thread safety: monitorZRBConfiguration runs on one thread; reloads run on the timer
// thread, one at a time (zrbLock); the other members may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/network/timing.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::network {

class WanConfigWatch {
 public:
  struct Options {
    Timing* timing = nullptr;  // null: a TimerQueue of the watch's own
    Duration quiet = std::chrono::seconds(5);
    // The watched directory and file; empty: the connection manager's, below the root.
    std::string dir;
    std::string file;
  };

  WanConfigWatch(helper::MetricSink& sink, Options opts);
  ~WanConfigWatch();
  WanConfigWatch(const WanConfigWatch&) = delete;
  WanConfigWatch& operator=(const WanConfigWatch&) = delete;

  // Thread body: watches the directory until `stop`. A watcher that cannot be set up is
  // logged and ends the watch for the rest of the run.
  void monitorZRBConfiguration(std::stop_token stop);

  // One reload: reads and parses the file, keeps the order, and sends it when it changed.
  // Errors "failed to read ZRB config: %w" and "failed to load ZRB config: %w" leave the
  // kept order as it was and send nothing.
  [[nodiscard]] Status loadZRBConfiguration();

  // Drops a pending reload and waits for one that runs; no reload starts afterwards.
  void Stop();

  std::vector<std::string> wanInterfaces() const;
  // Whether the directory is being watched (set up done, not yet ended).
  bool watching() const { return watching_; }
  // Writes of the watched file seen so far (each one re-armed the reload timer).
  uint64_t writesSeen() const;

 private:
  void armReload();

  helper::MetricSink& sink_;
  const log::Entry log_{"network"};
  const Options opts_;
  const std::string dir_;
  const std::string file_;
  std::unique_ptr<TimerQueue> ownTimers_;
  Timing& timing_;

  mutable std::mutex zrbLock;  // held for a whole reload; guards wanInterfaces_
  std::vector<std::string> wanInterfaces_;

  mutable std::mutex timerMu_;  // guards the two below
  Timing::TimerId reloadTimer_ = 0;
  uint64_t writesSeen_ = 0;
  std::atomic<bool> watching_{false};
};

}  // namespace orvel::agent::network
