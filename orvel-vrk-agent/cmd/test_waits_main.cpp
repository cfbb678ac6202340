// orvel-vrk-agent-shortwaits: the agent as shipped but for its start-up waits, which the
// environment shortens (test_waits.h). For the tests only; never installed.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "orvel-vrk-agent/cmd/app_startup.h"
#include "orvel-vrk-agent/cmd/test_waits.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace {

namespace cmd = orvel::agent::cmd;

cmd::StartOptions ShortWaits() {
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

int main(int argc, char** argv) { cmd::RunProgram(argc, argv, ShortWaits); }
