// tunvex: TCP sessions relayed over MQTT. Device mode runs on the device, started by the
// agent for one remote session; client and check mode run at the remote user's side.
#include <signal.h>

#include "tunvex/cmd/tunvex/commands.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/signals.h"
#include "tunvex/pkg/tunvex/source.h"
#include "tunvex/pkg/tunvex/version.h"

namespace {

namespace tunvex = orvel::tunvex;

// Stand-in until client and check mode are built into the program: the mode's first
// steps (banner, configuration, the keys it needs), then a clear error.
tunvex::cmd::Mode NotBuilt(std::string name, bool needs_local_addr) {
  return [name, needs_local_addr](const tunvex::cmd::ModeArgs& args) {
    tunvex::PrintBanner();
    const auto log = tunvex::util::LogNew(tunvex::util::kDebug).WithField("origin", "main");
    const tunvex::Configuration conf = tunvex::ArgsInit(args.conf, log);
    if (conf.server.empty() || conf.group.empty() || conf.device.empty() ||
        (needs_local_addr && conf.localAddr.empty())) {
      args.print_help();
      return tunvex::kExitOK;
    }
    log.Errorf("{} mode is not part of this build", name);
    return tunvex::kExitCommandLine;
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the modes take the stop signals on a thread of their own,
  // and a write to a gone peer must fail rather than end the tunnel.
  tunvex::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  const tunvex::cmd::Modes modes{
      .device = [](const tunvex::cmd::ModeArgs& args) { return tunvex::SourceCmd(args.conf); },
      .client = NotBuilt("client", true),
      .check = NotBuilt("check", false),
  };
  return tunvex::cmd::Execute(argc, argv, modes);
}
