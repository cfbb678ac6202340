// The agent's real start-up sequence for the daemon run: the three preflight steps, the
// state subscriber, the metrics manager, the writable metrics and cloud commands, and the
// application's start, each step's failure logged with the run's logger and returned
// unchanged. The stop actions (agent, then metrics manager, then state subscriber) are
// registered on the run; a stop signal while the SDK still registers stops the SDK.
//
//   app::StartupOptions waits;                                   // a device's waits
//   cmd::StartOptions start{.startup = cmd::AppStartup(waits),
//                           .register_certificate_expired = remoteagent::ErrRegisterCertificateExpired,
//                           .register_enrollment_deleted = remoteagent::ErrRegisterEnrollmentDeleted};
//
// Tests of the program shorten the waits through the environment variable
// ORVEL_VRK_AGENT_TEST_WAITS (ApplyTestWaits); a device never sets it.
#pragma once

#include <string_view>

#include "common/error.h"
#include "orvel-vrk-agent/cmd/daemon_run.h"
#include "orvel-vrk-agent/internal/app/startup.h"

namespace orvel::agent::cmd {

inline constexpr char kTestWaitsEnv[] = "ORVEL_VRK_AGENT_TEST_WAITS";

// The start-up sequence with these waits (their ctx is replaced by the run's).
StartupFunc AppStartup(app::StartupOptions opts);

// Options as `start` runs them on a device: the real sequence and the SDK's two
// registration answers that the rerun rules know.
StartOptions DeviceStartOptions(app::StartupOptions opts = {});

// Applies "name=duration,..." (durations as "250ms", "1m30s") to the waits. Names:
// "boot" (the first start after boot); "ping-first", "ping-cap", "ping-limit";
// "check-first", "check-cap"; "login-first", "login-cap", "login-limit";
// "connected-first", "connected-cap", "connected-limit"; and the SDK's "register" (every
// wait between refused registrations), "enroll" (every wait of an enrolment answered 408
// or 429), "reset" (the pause before registering again). Errors: "invalid test wait
// \"%s\"", "unknown test wait \"%s\"", and the duration's own.
[[nodiscard]] Status ApplyTestWaits(std::string_view spec, StartOptions& start, app::StartupOptions& app);

}  // namespace orvel::agent::cmd
