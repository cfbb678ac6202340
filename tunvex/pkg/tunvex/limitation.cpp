#include "tunvex/pkg/tunvex/limitation.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/text_forms.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/exit_codes.h"

namespace orvel::tunvex {
namespace {

using std::chrono::system_clock;

// About a century of minutes: any limit beyond it is held here, so that the deadline
// stays far inside the clock's range however large the configured number is.
constexpr int64_t kLongestLimitMins = 100LL * 366 * 24 * 60;

std::string Rfc3339(system_clock::time_point t) {
  return TimeRFC3339Local(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

LimitationWorker::LimitationWorker(const mqtt::Configuration& conf, LastMessageTime last_message_time,
                                   Farewell farewell, Options opts)
    : conf_(conf),
      last_message_time_(std::move(last_message_time)),
      farewell_(std::move(farewell)),
      opts_(std::move(opts)),
      log_(opts_.log ? *opts_.log : util::LogNew(util::kDebug).WithField("origin", "main")) {
  connection_watch_ = std::jthread([this](std::stop_token st) { Watch(st, conf_.limitConnectionTimeMins, false); });
  idle_watch_ = std::jthread([this](std::stop_token st) { Watch(st, conf_.limitConnectionIdleTimeMins, true); });
}

void LimitationWorker::Watch(std::stop_token stop, int32_t limit_mins, bool idle) {
  const system_clock::time_point started = system_clock::now();
  const auto limit = opts_.minute * std::clamp<int64_t>(limit_mins, -kLongestLimitMins, kLongestLimitMins);
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      // Sleeps the period, or ends with the owner.
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, opts_.period, [] { return false; }) || stop.stop_requested()) return;
    }
    const system_clock::time_point now = system_clock::now();
    const system_clock::time_point end = (idle ? last_message_time_() : started) + limit;
    log_.Debugf("{} now:{}, limit:{}", idle ? "limit idle time:" : "limit connection time:", Rfc3339(now),
                Rfc3339(end));
    if (end < now) {
      if (reached_.exchange(true)) return;
      // Said before the line that names the limit, which stays the run's last.
      if (farewell_) farewell_();
      log_.Infof("limitation worker: {} time limit reached", idle ? "idle" : "connection");
      const int status = idle ? kExitIdleTimeLimit : kExitConnectionTimeLimit;
      if (opts_.exit) {
        opts_.exit(status);
        return;
      }
      util::LogFlush();
      std::_Exit(status);
    }
  }
}

}  // namespace orvel::tunvex
