// The command tree of orvel-vrk-agent: "start", "import" (--file/-f), "status",
// "version", the parser's help, and the version option (--version/-v) as the other
// programs have it. The work that other parts of the agent provide (the
// start-up sequence, the credentials import) comes in through `Seams`, so that the tree
// and the daemon run can be built and tested before those parts.
//
//   int main(int argc, char** argv) {
//     orvel::BlockStopSignals();
//     vrkerr::ExitWithCode(cmd::Execute(argc, argv, seams));
//   }
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "orvel-vrk-agent/cmd/daemon_run.h"

namespace orvel::agent::cmd {

struct Seams {
  StartOptions start;
  // Encrypts the plaintext credentials file at the path into the credential store and
  // prints where it went; its error ends "import" with status 11.
  std::function<Status(const std::string& path)> import_credentials;
};

// Parses the command line and runs the chosen command. The error of every command but
// "start", and every error of the parser, has been printed as "Error: <text>" on standard
// error already; the caller turns the result into the exit status (vrkerr::ExitWithCode).
[[nodiscard]] Status Execute(int argc, char** argv, const Seams& seams);

}  // namespace orvel::agent::cmd
