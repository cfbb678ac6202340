/*
 * Builds an agent around its options, logger and state machine, and keeps the settings that
 * enrolment and registration use later. The setters only store values, and the certificate paths
 * are put together from them on each call, so a later change of directory or name moves the paths
 * too.
 */
#include "remote-agent-sdk/remoteagent/remote_agent.h"

#include "common/root.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/connection.h"
#include "remote-agent-sdk/internal/agent/service.h"
#include "remote-agent-sdk/internal/logging/logging.h"

namespace orvel::sdk::remoteagent {

RemoteAgent::RemoteAgent() : RemoteAgent(Options{}) {}

RemoteAgent::RemoteAgent(Options opts)
    : opts_(std::move(opts)),
      log_(std::make_unique<logging::Logger>(logging::NewWithField("origin", "enrollment"))),
      state_(std::make_unique<statemachine::StateMachine>()) {
  registerIn_.Path = std::string(kRegisterPath);
}

RemoteAgent::~RemoteAgent() { (void)Stop(); }

Status RemoteAgent::SetConfig(const Config& cfg) {
  // Path is left alone, so the one set by the constructor survives.
  registerIn_.Target = cfg.Target;
  registerIn_.VerifySkip = cfg.VerifySkip;
  return {};
}

Status RemoteAgent::SetCACertificate(const std::string& pem) {
  registerIn_.EnrollCA = pem;
  return {};
}

Status RemoteAgent::SetDirPath(const std::string& dir) {
  dataDir_ = dir;
  return {};
}

Status RemoteAgent::SetCertName(const std::string& name) {
  // "a" gives "a_enroll.crt"; an empty name still gives "_enroll.crt", unlike never calling this.
  certName_ = name + "_";
  return {};
}

std::string RemoteAgent::CertDir() const { return RootPath(dataDir_) + "/certs"; }
std::string RemoteAgent::EnrollCertPath() const { return CertDir() + "/" + certName_ + "enroll.crt"; }
std::string RemoteAgent::EnrollKeyPath() const { return CertDir() + "/" + certName_ + "enroll.key"; }

bool RemoteAgent::Sleep(std::chrono::milliseconds d) const {
  if (!opts_.sleep) return opts_.stop.SleepFor(d);
  // A custom sleep runs its full course; stop is looked at only afterwards.
  opts_.sleep(d);
  return !opts_.stop.Done();
}

}  // namespace orvel::sdk::remoteagent
