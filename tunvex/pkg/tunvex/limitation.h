// LimitationWorker: device mode's two run-time limits, each watched on a thread of its
// own every 5 seconds: the time since the watch started (`limitConnectionTimeMins`,
// status 23) and the time since the last MQTT message (`limitConnectionIdleTimeMins`,
// status 24). A limit of 0 or less is reached at the first check. The first limit
// reached runs the owner's farewell and then ends the process; nothing else is cleaned
// up. Device mode says "disconnect" (retained) in its farewell: the will it leaves to the
// broker is not retained, and a retained "connected" would outlive the tunnel, so that
// checks and new clients would take a device with no end behind it as on line.
//
//   tunvex::LimitationWorker limits(conf, [&] { return conn->LastMessageTime(); },
//                                   [&] { conn->ForcePublish(disconnect); });
//
// The watches sleep 5 seconds between the end of one check and the next, so checks
// drift by the time a check takes. Limits too large for the clock are held at about a
// century: far beyond any run, and safe from overflow.
//
// Thread safety: the object belongs to its owner; its destruction stops the watches.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/mqtt/config.h"

namespace orvel::tunvex {

class LimitationWorker {
 public:
  using LastMessageTime = std::function<std::chrono::system_clock::time_point()>;
  // Runs once, on the watch whose limit was reached, before the process ends; it must
  // return within a bounded time, or the limit never ends the process.
  using Farewell = std::function<void()>;

  // What tests change; the program keeps these values.
  struct Options {
    std::chrono::milliseconds period{5000};   // between checks
    std::chrono::milliseconds minute{60000};  // one minute of the limits
    std::function<void(int status)> exit{};   // empty: std::_Exit
    std::optional<util::Logger> log{};        // nullopt: standard output with origin "main"
  };

  // limitationWorker: starts both watches and returns at once. `farewell` may be empty.
  LimitationWorker(const mqtt::Configuration& conf, LastMessageTime last_message_time, Farewell farewell,
                   Options opts);
  LimitationWorker(const mqtt::Configuration& conf, LastMessageTime last_message_time, Farewell farewell)
      : LimitationWorker(conf, std::move(last_message_time), std::move(farewell), Options{}) {}
  LimitationWorker(const LimitationWorker&) = delete;
  LimitationWorker& operator=(const LimitationWorker&) = delete;

 private:
  void Watch(std::stop_token stop, int32_t limit_mins, bool idle);

  const mqtt::Configuration conf_;
  const LastMessageTime last_message_time_;
  const Farewell farewell_;
  const Options opts_;
  const util::Logger log_;
  // Set by the first watch to reach its limit: the other then leaves the end to it, so
  // that one farewell is said and the status is the one its last line names.
  std::atomic<bool> reached_{false};
  std::jthread connection_watch_;
  std::jthread idle_watch_;
};

}  // namespace orvel::tunvex
