// The programs the general back-end runs: the operating system's "reboot", found through
// the search path, and an uploaded program, by its full path. Never through a shell.
#pragma once

#include <string>

#include "common/context.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::osi::general {

// "reboot" without arguments, without a time limit; waits for it to exit.
cmdutils::ExecResult RunReboot();

// `program` without arguments in the directory `dir`, in a process group of its own,
// until it ends or `ctx` does (then the whole group is killed); standard output and
// error together.
cmdutils::ExecResult RunProgram(const Context& ctx, const std::string& dir, const std::string& program);

}  // namespace orvel::edge::osi::general
