// The body of "start": brings the agent up, waits for a stop and tears it down in the
// reverse order of bringing it up. The start-up sequence proper (preflight, enrolment,
// the application's start) is handed in as a function, so the run itself does not know
// the SDK.
//
//   cmd::StartOptions opts{.startup = app::Startup,
//                          .register_certificate_expired = agent::ErrRegisterCertificateExpired,
//                          .register_enrollment_deleted = agent::ErrRegisterEnrollmentDeleted};
//   Status st = cmd::RunStart(opts);   // with the rerun rules of "start"
//
// Runs on the main thread. The stop signals (SIGINT, SIGTERM) must be blocked in every
// thread before any thread starts (orvel::BlockStopSignals, from main); the run receives them
// itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/log/log.h"

namespace orvel::agent::cmd {

// Clean-up actions of a run, run once in the reverse order of their registration.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { RunAll(); }

  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void RunAll() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// What the start-up sequence gets from the run.
struct StartupRequest {
  std::shared_ptr<const config::Config> config;
  // The cloud's CA certificates (PEM); empty when TLS verification is switched off.
  std::string certificate;
  // Ends when a stop signal arrives: waits of the start-up end early.
  Context ctx;
  // The run's logger (source "daemon").
  const log::Entry& log;
  // Stop actions the sequence registers (state subscriber, metrics manager, agent), in
  // the order of bringing up; the run calls them in reverse when it ends.
  Cleanups& cleanups;
  // Ends the run once it is up with `err` as its result, as a start that failed with it
  // would end (the cloud refusing the agent for good while it runs). Any thread; the
  // first call counts. A stop signal that came first wins.
  std::function<void(const Error&)> fail{};
};

// The start-up sequence: the three preflight steps, the state subscriber, the metrics,
// the commands and the application's start. It logs its own step messages and returns a
// step's error unchanged (so that the exit status and the rerun rules see it).
using StartupFunc = std::function<Status(StartupRequest&)>;

struct StartOptions {
  StartupFunc startup;
  // The SDK's registration answers that "start" treats apart; unset until the SDK is built
  // in. An expired certificate reruns the body once; a deleted enrolment ends with success.
  std::optional<Error> register_certificate_expired{};
  std::optional<Error> register_enrollment_deleted{};
  // The wait on the first start after boot (no booted marker yet).
  std::chrono::milliseconds boot_wait = std::chrono::seconds(20);
};

// One run of the body (daemonRun): set-up, configuration, PID file, certificate, boot wait,
// start-up, then the wait for SIGINT, SIGTERM or the shutdown channel, and clean-up.
// A stop signal while it is still starting also ends it in order, with success. A
// failure told through StartupRequest::fail once it is up ends it in order with that error.
[[nodiscard]] Status DaemonRun(const StartOptions& opts);

// "start": DaemonRun with the rerun rules (ErrEnrollAgain or an expired certificate: once
// more; a deleted enrolment: success).
[[nodiscard]] Status RunStart(const StartOptions& opts);

}  // namespace orvel::agent::cmd
