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
// The tests' build of the program shortens the waits (test_waits.h); the shipped one
// has a device's waits only.
#pragma once

#include <functional>

#include "common/error.h"
#include "orvel-vrk-agent/cmd/daemon_run.h"
#include "orvel-vrk-agent/internal/app/startup.h"

namespace orvel::agent::cmd {

// The start-up sequence with these waits (their ctx is replaced by the run's).
StartupFunc AppStartup(app::StartupOptions opts);

// Options as `start` runs them on a device: the real sequence and the SDK's two
// registration answers that the rerun rules know.
StartOptions DeviceStartOptions(app::StartupOptions opts = {});

// The program's body, shared by the shipped program (main.cpp) and the tests' build with
// short waits (test_waits_main.cpp): stop signals blocked before any thread exists, the
// log set up, then the command tree with `start` as `make_start` gives it (called once,
// after the signals are blocked) and the real credential import. Ends the process with
// the command's exit status.
[[noreturn]] void RunProgram(int argc, char** argv, const std::function<StartOptions()>& make_start);

}  // namespace orvel::agent::cmd
