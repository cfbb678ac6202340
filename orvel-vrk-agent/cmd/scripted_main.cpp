// orvel-vrk-agent-scripted: the agent's command tree with a start-up sequence scripted by
// the environment, for the tests of the daemon run (cli_test.cpp). Never installed.
//
// SCRIPT: comma-separated outcomes of the successive runs of the body, the last one
// repeating: "ok" (up; registers the three stop actions), "wait" (blocks until the run is
// stopped), "enroll-again", "cert-expired", "deleted", "fail".
// AUTO_DELETE=1: once up (or once "wait" waits), the Delete command's shutdown signal
// comes 50 ms later.
// BOOT_WAIT_MS: the wait on the first start after boot.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/root.h"
#include "common/stop_signals.h"
#include "orvel-vrk-agent/cmd/commands.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/signals/signals.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace {

using orvel::Error;
using orvel::Fail;
using orvel::Status;
namespace cmd = orvel::agent::cmd;
namespace vrkerr = orvel::agent::vrkerr;

const Error kCertExpired = Error::New("registration certificate expired");
const Error kDeleted = Error::New("enrollment deleted");

std::vector<std::string> Script() {
  std::vector<std::string> steps;
  std::stringstream in(std::getenv("SCRIPT") ? std::getenv("SCRIPT") : "ok");
  for (std::string s; std::getline(in, s, ',');) steps.push_back(s);
  return steps;
}

void DeleteSoonIfAsked() {
  if (const char* d = std::getenv("AUTO_DELETE"); d != nullptr && std::string(d) == "1") {
    static std::jthread sender([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      orvel::agent::signals::ShutdownSignal().Send();
    });
  }
}

Status Startup(cmd::StartupRequest& req) {
  static size_t run = 0;
  static const std::vector<std::string> steps = Script();
  const std::string& step = steps[std::min(run++, steps.size() - 1)];
  req.log.Info("scripted start-up: {} (certificate {} bytes)", step, req.certificate.size());
  if (step == "enroll-again") return Fail(vrkerr::ErrEnrollAgain);
  if (step == "cert-expired") return Fail(Wrap(kCertExpired, "{}", kCertExpired));  // not the value itself
  if (step == "cert-expired-exact") return Fail(kCertExpired);
  if (step == "deleted") return Fail(kDeleted);
  if (step == "fail") return Fail(Error::New("scripted failure"));
  if (step == "wait") {
    req.log.Info("scripted start-up waiting");
    DeleteSoonIfAsked();
    req.ctx.SleepFor(std::chrono::hours(1));
    return Fail(*req.ctx.Err());
  }
  const orvel::agent::log::Entry& log = req.log;
  std::ofstream(orvel::RootPath("/run/orvel-vrk-agent/state")) << "connected";
  req.cleanups.Add([&log] { log.Info("state subscriber stopped"); });
  req.cleanups.Add([&log] {
    log.Warn("Stopping metrics manager...");
    log.Warn("Metrics manager stopped");
  });
  req.cleanups.Add([&log] {
    log.Warn("Stopping agent...");
    log.Warn("Agent stopped");
  });
  DeleteSoonIfAsked();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  orvel::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  orvel::agent::log::Setup();
  cmd::Seams seams;
  seams.start.startup = Startup;
  seams.start.register_certificate_expired = kCertExpired;
  seams.start.register_enrollment_deleted = kDeleted;
  if (const char* ms = std::getenv("BOOT_WAIT_MS")) seams.start.boot_wait = std::chrono::milliseconds(std::atoi(ms));
  seams.import_credentials = [](const std::string& path) -> Status {
    std::printf("Secret file encrypted and saved to: %s\n", "store");
    std::printf("Original plaintext file removed: %s\n", path.c_str());
    return {};
  };
  vrkerr::ExitWithCode(cmd::Execute(argc, argv, seams));
}
