// orvel-vrk-agent: the device's cloud agent.
#include <signal.h>

#include "orvel-vrk-agent/cmd/commands.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace {

using orvel::Error;
using orvel::Fail;
using orvel::Status;
namespace cmd = orvel::agent::cmd;

// Stand-ins until the start-up sequence and the credential store are built into the
// program: each ends its command with a clear error (exit status 11).
Status StartupNotBuilt(cmd::StartupRequest& req) {
  Error e = Error::New("the agent's start-up sequence is not part of this build");
  req.log.Error("{}", e);
  return Fail(e);
}

Status ImportNotBuilt(const std::string&) {
  return Fail(Error::New("importing credentials is not part of this build"));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the daemon run receives the stop signals itself, and a
  // write to a gone peer must fail rather than end the agent.
  cmd::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  orvel::agent::log::Setup();
  cmd::Seams seams{.start = {.startup = StartupNotBuilt}, .import_credentials = ImportNotBuilt};
  orvel::agent::vrkerr::ExitWithCode(cmd::Execute(argc, argv, seams));
}
