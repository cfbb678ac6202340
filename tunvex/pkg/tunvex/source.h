// SourceCmd: device mode, the `device` subcommand. It announces the device on the
// broker, relays the sessions of remote clients to `forwardAddr` (device::ClientMgmt),
// and ends on SIGINT or SIGTERM after announcing "disconnect" (status 0; a signal that
// comes once the broker connection has started, still during the start-up, too), at one of its
// two limits after announcing "disconnect" as well (23, 24, LimitationWorker), or killed
// from outside, when only the last will of its connection tells the clients.
//
//   int main(...) { orvel::BlockStopSignals(); ... return SourceCmd(conf_path); }
//
// The stop signals must be blocked (orvel::BlockStopSignals) before it is called. Runs on the
// main thread until the process is to end.
#pragma once

#include <string>

namespace orvel::tunvex {

// The exit status: 0 after a stop signal, 1 after a failed start-up step (logged by the
// step runner; an unreachable broker fails after its minute); an invalid configuration
// ends the process with status 2, and a reached limit, once "disconnect" is said, with
// 23 or 24 from inside.
[[nodiscard]] int SourceCmd(const std::string& conf_path);

}  // namespace orvel::tunvex
