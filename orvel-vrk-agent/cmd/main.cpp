// orvel-vrk-agent: the device's cloud agent.
#include <signal.h>

#include "orvel-vrk-agent/cmd/commands.h"
#include "orvel-vrk-agent/internal/credential/credential.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace {

using orvel::Error;
using orvel::Fail;
using orvel::Status;
namespace cmd = orvel::agent::cmd;

// Stand-in until the start-up sequence is built into the program: it ends "start" with a
// clear error (exit status 11).
Status StartupNotBuilt(cmd::StartupRequest& req) {
  Error e = Error::New("the agent's start-up sequence is not part of this build");
  req.log.Error("{}", e);
  return Fail(e);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the daemon run receives the stop signals itself, and a
  // write to a gone peer must fail rather than end the agent.
  cmd::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  orvel::agent::log::Setup();
  cmd::Seams seams{.start = {.startup = StartupNotBuilt},
                   .import_credentials = [](const std::string& path) {
                     return orvel::agent::credential::ImportCredentials(path);
                   }};
  orvel::agent::vrkerr::ExitWithCode(cmd::Execute(argc, argv, seams));
}
