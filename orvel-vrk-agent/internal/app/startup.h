// The steps that bring the agent on line, in the order the daemon run calls them: the
// two preflight checks (the local daemon answers its ping, the cloud server answers at
// all), NewAgent (the SDK agent, enrolled now if it is not yet, or checked that its
// enrolment still names this device), the state subscriber that mirrors the SDK's state
// into "/run/orvel-vrk-agent/state", SetupMetrics, and Start, which registers with the
// cloud and waits until the edge node is connected before it starts the collectors.
//
//   app::StartupOptions opts;                       // the waits of a device; tests shorten them
//   if (auto st = app::Ping(opts); !st) ...                               // "failed to ping: ..."
//   if (auto st = app::CheckConnection(host, cert, opts); !st) ...
//   auto agent = app::NewAgent(cfg, cert, opts);    // vrkerr::ErrCredentialsError, ErrLoginFailed,
//   if (!agent) ...                                 // ErrEnrollAgain or another error
//   app::StateSubscriber sub(**agent);
//   sub.Start();
//   auto mgr = app::SetupMetrics(**agent);
//   app::RegisterManagedMetrics(**agent); app::RegisterCommands(**agent, ...);
//   if (auto st = app::Start(**agent, mgr.get(), opts); !st) ...  // the SDK's registration
//   ...                                                            // errors unchanged
//   (void)(*agent)->Stop(); mgr->Stop(); sub.Stop();
//
// Everything logs with source "app"; the subscriber with "state_subscriber". Every wait
// and back-off comes from StartupOptions, and `StartupOptions::ctx` ends them early (its
// error is then returned). The steps run on the daemon's main thread; the subscriber owns
// one thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/credential/login.h"
#include "orvel-vrk-agent/internal/helper/backoff/backoff.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/metrics_manager.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::app {

namespace remoteagent = orvel::sdk::remoteagent;

inline constexpr char kEnrollPath[] = "/api/v1/devices/enrollments";
// What the enrolment-deleted answer of registration removes, so that the next start needs
// new provisioning.
inline constexpr char kUserConfigFile[] = "/etc/orvel/orvel-vrk-agent/user.yaml";
inline constexpr char kCloudCertFile[] = "/etc/orvel/orvel-vrk-agent/cert.pem";
inline constexpr char kCredentialsFile[] = "/etc/orvel/orvel-vrk-agent/private/credentials.enc";

// Returned by Start when the edge node did not reach "connected" in time.
inline const Error ErrServerNotReady = Error::New("the VRK server is not ready");

struct StartupOptions {
  // Ends every wait early (a stop of the agent).
  Context ctx{};
  // The daemon's ping: 0.5 s first, up to 10 s, for at most 3 minutes.
  backoff::Policy ping{.initial = std::chrono::milliseconds(500),
                       .max = std::chrono::seconds(10),
                       .max_elapsed = std::chrono::minutes(3)};
  // The cloud server's answer: 1 s first, up to 60 s, without limit.
  backoff::Policy check_connection{.initial = std::chrono::seconds(1), .max = std::chrono::seconds(60)};
  std::chrono::milliseconds check_timeout = std::chrono::seconds(10);
  // The login's schedule (its ctx is this struct's ctx).
  backoff::Policy login = credential::LoginOptions{}.policy;
  // The wait for "connected" after registration: 0.5 s first, up to 60 s, 30 minutes.
  backoff::Policy connected{.initial = std::chrono::milliseconds(500),
                            .max = std::chrono::seconds(60),
                            .max_elapsed = std::chrono::minutes(30)};
  // The SDK agent's own waits.
  remoteagent::RemoteAgent::Options sdk{};
  // Told (on the SDK's thread) when registering again after a reset is refused for good,
  // once Start has returned: an enrolment deleted has removed what Start removes for it.
  // The agent runs no node any more; the caller ends the run.
  std::function<void(const Error&)> on_refused{};
  const backoff::Timing* timing = nullptr;  // nullptr: the real clock
};

// Asks the daemon's ping until it answers. Errors: the last attempt's (after the limit)
// or the context's.
[[nodiscard]] Status Ping(const StartupOptions& opts = {});

// Sends a GET to "https://<host>" until the server answers at all (any status). With
// certificate data, the server must chain to its certificates only, over TLS 1.2 or
// later; without (verification switched off), the server is not verified. Retries until
// the context ends.
[[nodiscard]] Status CheckConnection(std::string_view host, const std::optional<std::string>& certificate,
                                     const StartupOptions& opts = {});

// The SDK agent for `cfg`, enrolled: a device not yet enrolled logs in with the credential
// store's account and enrols (ErrCredentialsError when the store cannot be read,
// ErrLoginFailed when the cloud refuses the account); an enrolled one checks that its
// enrolment certificate names the device's serial number (else it deletes the SDK's
// certificate directory and returns ErrEnrollAgain). Then sets the daemon's file
// verification mode to "none". `certificate` is the cloud's CA (PEM); empty when
// verification is switched off.
[[nodiscard]] Result<std::unique_ptr<remoteagent::RemoteAgent>> NewAgent(const config::Config& cfg,
                                                                         const std::string& certificate,
                                                                         const StartupOptions& opts = {});

// The serial number that an enrolment certificate (PEM) names: the first personal
// signature attribute (0.9.2342.19200300.100.1.53) of its subject holds text in which
// `"serial_number":"` is followed by the number and a closing quote. Errors: "failed to
// decode PEM block from enroll cert", "failed to parse enroll cert: %v", "failed to
// extract serial number from personalSignature: %v" around "personalSignature not found
// in certificate subject" or "serial_number not found in personalSignature".
[[nodiscard]] Result<std::string> EnrollCertSerialNumber(std::string_view pem);
// The number inside a personal signature's text (no JSON parsing); nullopt when the key
// or the closing quote is missing.
std::optional<std::string> SerialNumberOfSignature(std::string_view text);

// Mirrors the agent's state into "/run/orvel-vrk-agent/state" (mode 0700, replaced whole
// at each change, no line end) from Start until Stop, which removes the file. The agent
// must outlive the subscriber. Start and Stop from one thread; Stop also runs on
// destruction.
class StateSubscriber {
 public:
  explicit StateSubscriber(remoteagent::RemoteAgent& agent, log::Entry log = log::Entry("state_subscriber"));
  ~StateSubscriber();
  StateSubscriber(const StateSubscriber&) = delete;
  StateSubscriber& operator=(const StateSubscriber&) = delete;

  void Start();
  void Stop();

 private:
  void Write(std::string_view state, const char* failure) const;

  remoteagent::RemoteAgent& agent_;
  log::Entry log_;
  sdk::statemachine::Subscriber sub_;
  std::jthread thread_;
};

// The metrics manager of the agent, over the process's configuration.
std::unique_ptr<metrics::MetricsManager> SetupMetrics(remoteagent::RemoteAgent& agent);

// The initial metrics (when there is a manager), the SDK's registration (blocking until
// registered), the wait for "connected", then the manager's collectors. The SDK's
// registration errors come back unchanged; an enrolment deleted first removes the
// settings overrides, the cloud certificate and the credential store.
[[nodiscard]] Status Start(remoteagent::RemoteAgent& agent, metrics::MetricsManager* manager,
                           const StartupOptions& opts = {});

}  // namespace orvel::agent::app
