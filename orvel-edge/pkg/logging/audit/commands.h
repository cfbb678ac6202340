// The children of the program's "audit" command: "daemon" runs the audit service alone,
// in a process of its own under its own bootstrap, and "ls [COUNT]" prints the newest
// records of a running audit service.
//
//   audit::Commands cmds = audit::AddCommands(*tree.audit);
//   tree.actions[cmds.daemon] = audit::RunDaemon;
//   tree.daemons.insert(cmds.daemon);     // keeps the stop signals for the bootstrap
//   tree.actions[cmds.ls] = cmds.list;
//
// The stand-alone service writes the ready marker "/tmp/.qxe_core_audit.ready" once it
// serves; its router is its own, so its socket answers the audit routes only.
//
// Single-threaded: built and run by the program's main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/error.h"

namespace orvel::edge::audit {

inline constexpr std::string_view kServiceName = "Quarrix Audit Service";
inline constexpr std::string_view kReadyFile = "/tmp/.qxe_core_audit.ready";
inline constexpr int kDefaultListCount = 10;

// The start-up banner of the stand-alone service (686 characters).
std::string Banner();

// "daemon": boots the audit service alone and returns after it was stopped.
[[nodiscard]] Status RunDaemon();

// "ls [COUNT]": prints the COUNT (default 10) newest records as the service answers
// them, ended by a line end. A failure (no service, another status) is logged as an
// error and returned as edgef::ErrLogged (status 1).
[[nodiscard]] Status RunList(const std::vector<std::string>& args);

struct Commands {
  CLI::App* daemon = nullptr;
  CLI::App* ls = nullptr;
  std::function<Status()> list;  // the action of "ls", reading the parsed arguments
};

// Adds "daemon" and "ls" under `audit`. "ls" takes at most one argument; more are
// refused by the parser with "accepts at most 1 arg(s), received N".
Commands AddCommands(CLI::App& audit);

}  // namespace orvel::edge::audit
