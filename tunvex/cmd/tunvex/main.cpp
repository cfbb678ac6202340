// tunvex: TCP sessions relayed over MQTT. Device mode runs on the device, started by the
// agent for one remote session; client and check mode run at the remote user's side.
#include <signal.h>

#include "common/stop_signals.h"
#include "tunvex/cmd/tunvex/commands.h"
#include "tunvex/cmd/tunvex/modes.h"
#include "tunvex/pkg/tunvex/source.h"

namespace tunvex = orvel::tunvex;

int main(int argc, char** argv) {
  // Before any thread exists: the modes take the stop signals on a thread of their own,
  // and a write to a gone peer must fail rather than end the tunnel.
  orvel::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  const tunvex::cmd::Modes modes{
      .device = [](const tunvex::cmd::ModeArgs& args) { return tunvex::SourceCmd(args.conf); },
      .client = [](const tunvex::cmd::ModeArgs& args) { return tunvex::cmd::ProxyFunc(args); },
      .check = [](const tunvex::cmd::ModeArgs& args) { return tunvex::cmd::CheckFunc(args); },
  };
  return tunvex::cmd::Execute(argc, argv, modes);
}
