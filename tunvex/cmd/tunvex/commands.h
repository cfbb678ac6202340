// The command line of tunvex: the root "tunvex" (help, version) and the subcommands
// "device", "client" and "check", each with "--conf" ("-c"), which the remote user's modes
// (client, check) require: without it the parser refuses the command line. The modes come in through
// `Modes`, so that each can be built and replaced on its own.
//
//   int main(int argc, char** argv) {
//     orvel::BlockStopSignals();
//     return cmd::Execute(argc, argv, {.device = ..., .client = ..., .check = ...});
//   }
#pragma once

#include <functional>
#include <string>

namespace orvel::tunvex::cmd {

// What a mode receives: the configuration path.
struct ModeArgs {
  std::string conf;
};

// Each returns the exit status (or ends the process itself).
using Mode = std::function<int(const ModeArgs&)>;

struct Modes {
  Mode device;
  Mode client;
  Mode check;
};

// Parses the command line and runs the chosen mode; the exit status. A command line the
// parser refuses is reported on standard output with status 1.
[[nodiscard]] int Execute(int argc, char** argv, const Modes& modes);

}  // namespace orvel::tunvex::cmd
