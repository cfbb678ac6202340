// The waits of the start-up, shortened for the tests of the program: only the tests'
// build of the agent, `orvel-vrk-agent-shortwaits` (never installed), reads them, from the
// environment variable ORVEL_VRK_AGENT_TEST_WAITS; the shipped program has a device's
// waits only.
//
//   app::StartupOptions waits;
//   cmd::StartOptions start;
//   if (auto st = cmd::ApplyTestWaits("boot=10ms,enroll=20ms", start, waits); !st) ...
#pragma once

#include <string_view>

#include "common/error.h"
#include "orvel-vrk-agent/cmd/daemon_run.h"
#include "orvel-vrk-agent/internal/app/startup.h"

namespace orvel::agent::cmd {

inline constexpr char kTestWaitsEnv[] = "ORVEL_VRK_AGENT_TEST_WAITS";

// Applies "name=duration,..." (durations as "250ms", "1m30s") to the waits. Names:
// "boot" (the first start after boot); "ping-first", "ping-cap", "ping-limit";
// "check-first", "check-cap"; "login-first", "login-cap", "login-limit";
// "connected-first", "connected-cap", "connected-limit"; and the SDK's "register" (every
// wait between refused registrations), "enroll" (every wait of an enrolment answered 408
// or 429), "reset" (the pause before registering again). Errors: "invalid test wait
// \"%s\"", "unknown test wait \"%s\"", and the duration's own.
[[nodiscard]] Status ApplyTestWaits(std::string_view spec, StartOptions& start, app::StartupOptions& app);

}  // namespace orvel::agent::cmd
