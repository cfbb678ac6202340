// orvel-vrk-agent: the device's cloud agent.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "common/stop_signals.h"
#include "orvel-vrk-agent/cmd/app_startup.h"
#include "orvel-vrk-agent/cmd/commands.h"
#include "orvel-vrk-agent/internal/credential/credential.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace {

namespace cmd = orvel::agent::cmd;

// The options of "start": a device's waits, unless a test of the program shortens them.
cmd::StartOptions StartOptions() {
  orvel::agent::app::StartupOptions waits;
  cmd::StartOptions defaults;
  if (const char* spec = std::getenv(cmd::kTestWaitsEnv); spec != nullptr) {
    if (auto st = cmd::ApplyTestWaits(spec, defaults, waits); !st) {
      std::fprintf(stderr, "Error: %s: %s\n", cmd::kTestWaitsEnv, st.error().message().c_str());
      orvel::agent::vrkerr::ExitWithCode(st);
    }
  }
  cmd::StartOptions opts = cmd::DeviceStartOptions(std::move(waits));
  opts.boot_wait = defaults.boot_wait;
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the daemon run receives the stop signals itself, and a
  // write to a gone peer must fail rather than end the agent.
  orvel::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  orvel::agent::log::Setup();
  cmd::Seams seams{.start = StartOptions(), .import_credentials = [](const std::string& path) {
                     return orvel::agent::credential::ImportCredentials(path);
                   }};
  orvel::agent::vrkerr::ExitWithCode(cmd::Execute(argc, argv, seams));
}
