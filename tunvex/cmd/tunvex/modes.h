// The remote user's modes of tunvex.
//
// ProxyFunc, the `client` subcommand: makes sure the device is online, announces the
// client, and relays each TCP connection accepted on `localAddr` to the device as one
// session (client::ClientSessionMgmt). It ends in order on SIGINT or SIGTERM (status 0,
// the client announced offline), or at once: the device goes offline (22), the broker
// connection is lost (1), `localAddr` cannot be opened (41) or accepting fails (42).
//
// CheckFunc, the `check` subcommand: reports whether the device is online, through its
// log and its status (0 online, 21 not found, 22 offline, 1 no broker connection). It
// opens no port, publishes nothing and leaves no last will.
//
//   int main(...) { orvel::BlockStopSignals(); ... return cmd::ProxyFunc(args); }
//
// Both print the banner and read the configuration first (an invalid file ends the
// process with status 2); a configuration without a key the mode needs (empty, absent or
// misspelt) is invalid too: "invalid configuration, err:" naming the key, status 2. The stop signals must be blocked (orvel::BlockStopSignals)
// before they are called; until client mode serves, a stop signal ends the process as
// its default action would. They run on the calling thread until the process is to end.
#pragma once

#include <chrono>
#include <optional>

#include "tunvex/cmd/tunvex/commands.h"
#include "tunvex/cmd/tunvex/connect.h"
#include "tunvex/internal/util/log.h"

namespace orvel::tunvex::cmd {

// The waits of the modes; tests shorten them, the program keeps these values.
struct ModeOptions {
  ConnectOptions connect{};
  std::chrono::milliseconds connect_limit{5000};  // check mode: the connection ready within it
  std::chrono::milliseconds state_wait{5000};     // the first device state within it
  std::optional<util::Logger> log{};              // nullopt: standard output
};

// The exit status (some statuses end the process from inside, see above).
[[nodiscard]] int ProxyFunc(const ModeArgs& args, const ModeOptions& opts = {});
[[nodiscard]] int CheckFunc(const ModeArgs& args, const ModeOptions& opts = {});

}  // namespace orvel::tunvex::cmd
