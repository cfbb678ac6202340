// The program entry of ov-connect-mgmt: the command tree handed to the parser, the
// dispatch of the matched command to its handler, and the exit statuses (0 or 1; 101
// when `configure` cannot start its shell).
//
//   int main(int argc, char** argv) { return orvel::ocm::run_cli(argc, argv); }
//
// Single-threaded; call once per process.
#pragma once

#include "ov-connect-mgmt/util/args.h"

namespace orvel::ocm {

inline constexpr const char* kProgramName = "ov_connect_mgmt";
inline constexpr const char* kVersion = "1.7.20";

// The whole command tree with its names, descriptions, arguments and help texts.
util::Command BuildCommandTree();

// Parses the process arguments, runs the command and returns the exit status.
int run_cli(int argc, char** argv);

}  // namespace orvel::ocm
