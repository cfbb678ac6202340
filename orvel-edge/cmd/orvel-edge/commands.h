// The command tree of the program: the root "sysman" with its global option
// "log-file" and version option, and the commands "daemon", "version", "core-db" and
// "audit". A command with an action runs it after the persistent pre-run (which applies
// "log-file"); a command without one (the parents "core-db" and "audit") prints its
// help.
//
//   int main(int argc, char** argv) { return cmd::Execute(argc, argv); }
//
// A child command is added where its parent is built (root.cpp):
//
//   CLI::App* show = tree.core_db->add_subcommand("show", "...");
//   tree.actions[show] = [] { return RunShow(); };
//
// Single-threaded: the tree is built and run by the main thread.
//
// See also: the file-tree root ORVEL_ROOT is common/root.h; the temporary root is
// pkg/edgef/process.h (TempRoot).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include <CLI/CLI.hpp>

#include "common/error.h"

namespace orvel::edge::cmd {

struct CommandTree {
  CLI::App root{"Manager of ORVEL", "sysman"};
  std::string log_file;  // the global option "log-file"
  CLI::App* daemon = nullptr;
  CLI::App* version = nullptr;
  CLI::App* core_db = nullptr;
  CLI::App* audit = nullptr;
  std::map<const CLI::App*, std::function<Status()>> actions;
  // Commands that boot a daemon: SIGINT and SIGTERM stay blocked for their bootstrap's
  // sigwait. Every other command gets the default handling back before it runs.
  std::set<const CLI::App*> daemons;
};

// Builds the tree into `tree`.
void BuildCommandTree(CommandTree& tree);

// Parses the command line, runs the pre-run and the chosen command, and returns the
// exit status: 0, or 1 after printing the error (on standard output, after the
// parser's report of the error and usage on standard error).
int Execute(int argc, char** argv);

// The persistent pre-run: log output to standard output, or appended to `log_file`
// (its directory made with missing parents, 0755; the file created 0644).
[[nodiscard]] Status ApplyLogFile(const std::string& log_file);

// The commands' actions.
[[nodiscard]] Status RunDaemon();
[[nodiscard]] Status RunVersion();

}  // namespace orvel::edge::cmd
