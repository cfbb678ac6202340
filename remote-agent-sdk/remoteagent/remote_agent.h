// RemoteAgent: what an application sees of the SDK: the settings, the commands
// and metrics the application registers before Start, the enrolment and the
// registration, and the sends once the node is up. Of the enrolment and
// registration: IsEnroll tells whether the device holds an enrolment
// certificate, Enroll obtains one from the cloud and keeps it with its key in
// the SDK's certificate directory, saveEnrollFiles and loadEnrollFiles move
// them between the stored answer, the files and the registration input, and
// Register presents them to the cloud over mutual TLS to learn the broker, the
// device's credentials and its node id.
//
//   remoteagent::RemoteAgent agent;        // data dir "/etc/remoteagent"
//   if (!agent.IsEnroll()) {
//     auto out = agent.Enroll({.Target = host,
//                              .Path = "/api/v1/devices/enrollments",
//                              .Token = token, .CACertiticate = ca_pem,
//                              .ModelName = model, .SerialNumber = serial});
//     if (!out) return Fail(out.error());  // "failed to enroll to vrk: ..."
//   }
//   // "<dataDir>/certs/enroll.crt" (0644) and "enroll.key" (0600) now hold
//   // the answer.
//   (void)agent.loadEnrollFiles();
//   if (auto st = agent.Register(); !st) {
//     if (st.error().Is(remoteagent::ErrRegisterRenewCertificate))
//       (void)agent.saveEnrollFiles();
//     ...                                  // and register again
//   }
//   agent.registerOut().HostName, .Port, .AuthData, .DeviceID  // the node
//
// Enroll blocks its caller until it succeeds or fails for good: answers 408 and
// 429 are tried again without end, after 10, 30, then 60 seconds (Options set
// other waits), unless Options::stop ends first (Enroll then returns its
// error). Register blocks for at most one exchange (30 seconds) and never
// retries. Every line goes to the SDK log with origin=enrollment; private keys
// never do.
//
// Start runs the registration driver in the caller's thread: register (the
// enrolment files loaded first) until the cloud accepts, waiting 10 s, 30 s,
// then 60 s between refusals ("pending approval" and "rejected" wait like any
// other); a renew answer saves the new pair and registers again at once, but a
// renew answer that follows another waits and counts like a refusal; an
// enrolment deleted or a certificate expired deletes the data directory and
// ends Start with that error. Once registered it builds and starts the node
// service (agent::Service) and returns. A reset loop then waits for the node
// to run out of brokers, stops it, waits 1 s and runs the driver again; a
// refusal for good there ends the loop and is told to Options::on_refused.
//
//   remoteagent::RemoteAgent agent;
//   (void)agent.SetConfig({.Target = "vrk.example"});
//   (void)agent.RegisterBasicCommand({.Name = "Node Control/Reboot",
//                                     .Handler = reboot});
//   (void)agent.SetReportedMetric(
//       {.Name = "system/cpu", .Type = "float", .Value = 0.0f});
//   (void)agent.Enable(true);
//   if (auto st = agent.Start(); !st) ...  // ErrRegisterEnrollmentDeleted..
//   (void)agent.SendMetrics(
//       {{.Name = "system/cpu", .Type = "float", .Value = 12.5f}});
//   (void)agent.Stop();
//
// Thread safety: configure the object, register commands and metrics and enrol
// from one thread, before Start. Stop may be called from any thread, also while
// Start waits. GetMetric, SendMetrics, SendEvent and SendCommandStatus may be
// called from any thread once Start has returned. Those four are virtual so
// that an application's tests can record what it sends without a cloud. The
// destructor stops what Start started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "remote-agent-sdk/metric/metric.h"
#include "remote-agent-sdk/remoteagent/records.h"
#include "remote-agent-sdk/statemachine/statemachine.h"

// Internal parts of the SDK that a RemoteAgent holds but does not show.
namespace orvel::sdk::agent {
class Service;
struct ServiceOptions;
}  // namespace orvel::sdk::agent
namespace orvel::sdk::logging {
class Logger;
}  // namespace orvel::sdk::logging
namespace orvel::sdk::sparkplugb {
class ResetRequest;
}  // namespace orvel::sdk::sparkplugb

namespace orvel::sdk::remoteagent {

// The answers of the enrolment that ask to try again later (408, 429); Enroll
// waits and tries again on them.
inline const Error ErrRequestTimeout = Error::New("request timeout");
inline const Error ErrTooManyRequests = Error::New("too many requests");

// The cloud's refusals of a registration, told apart by identity (Is): renew
// (the stored enrolment answer then holds the new pair), wait and retry, or
// give up for good.
inline const Error ErrRegisterRejected = Error::New("rejected");
inline const Error ErrRegisterUnauthorized = Error::New("unauthorized");
inline const Error ErrRegisterRenewCertificate = Error::New("renew certificate");
inline const Error ErrRegisterEnrollmentDeleted = Error::New("enrollment deleted");
inline const Error ErrRegisterEnrollmentNotApproved = Error::New("enrollment not approved");
inline const Error ErrRegisterInvalidRequestPayload = Error::New("invalid request payload");
inline const Error ErrRegisterCertificateExpired = Error::New("client certificate has expired");
inline const Error ErrRegisterTooManyRequests = Error::New("too many concurrent request");

// GetMetric, SendMetrics, SendEvent and SendCommandStatus before the node
// service exists.
inline const Error ErrServiceNotInitialized = Error::New("service not initialized");

inline constexpr std::string_view kDefaultDataDir = "/etc/remoteagent";
inline constexpr std::string_view kRegisterPath = "/api/v1/devices/registrations";

class RemoteAgent {
 public:
  struct Options {
    // The waits before the first, the second, ... retry of an enrolment
    // answered 408 or 429; the last one serves every later retry.
    std::vector<std::chrono::milliseconds> enroll_waits{std::chrono::seconds(10), std::chrono::seconds(30),
                                                        std::chrono::seconds(60)};
    // How a wait is spent (tests record the waits instead).
    std::function<void(std::chrono::milliseconds)> sleep{};
    // Ends the enrolment's waits (the application's stop): Enroll then returns
    // this context's error. The background context never ends.
    Context stop{};
    // One HTTPS exchange with the cloud (enrolment, registration), and the
    // largest answer read.
    std::chrono::milliseconds http_timeout = std::chrono::seconds(30);
    std::size_t max_answer_bytes = std::size_t{1} << 20;
    // The waits after the first, the second, ... refused registration; the
    // last one serves every later retry. Stop ends a wait.
    std::vector<std::chrono::milliseconds> register_waits{std::chrono::seconds(10), std::chrono::seconds(30),
                                                          std::chrono::seconds(60)};
    // Told of each registration wait before it begins (tests record them).
    std::function<void(std::chrono::milliseconds)> on_register_wait{};
    // The pause between stopping a node that ran out of brokers and
    // registering again.
    std::chrono::milliseconds reset_pause = std::chrono::seconds(1);
    // Told, on the reset loop's thread, when registering again after a reset
    // is refused for good (ErrRegisterEnrollmentDeleted,
    // ErrRegisterCertificateExpired): the data directory is deleted by then,
    // no node runs, and the agent does nothing more until Stop. Must not call
    // Stop itself.
    std::function<void(const Error&)> on_refused{};
    // How long Stop waits for a node command that is still running; a reset never waits
    // for one (the old node lives on until the command returns, its answer dropped).
    std::chrono::milliseconds command_stop_wait = std::chrono::seconds(10);
    // Adjusts the node service's waits, handed over in their production values
    // (tests shorten them); empty: left as they are.
    std::function<void(agent::ServiceOptions&)> service{};
  };

  // Lists the metrics to announce in a birth: managed ones, then reported ones.
  using MetricsHandler = std::function<std::pair<std::vector<ManagedMetric>, std::vector<ReportedMetric>>()>;

  // New: data directory "/etc/remoteagent", registration path set, state
  // "init", not enabled, nothing else.
  RemoteAgent();
  explicit RemoteAgent(Options opts);
  virtual ~RemoteAgent();
  RemoteAgent(const RemoteAgent&) = delete;
  RemoteAgent& operator=(const RemoteAgent&) = delete;

  // Whether Start registers at all.
  [[nodiscard]] Status Enable(bool on);
  bool IsEnable() const { return enable_; }

  // Commands and metrics, registered before Start; each is handed to the node
  // service when registration builds it.
  [[nodiscard]] Status RegisterBasicCommand(BasicCommand cmd);
  [[nodiscard]] Status RegisterAdvancedCommand(AdvancedCommand cmd);
  [[nodiscard]] Status SetManagedMetric(ManagedMetric m);
  [[nodiscard]] Status SetReportedMetric(ReportedMetric m);
  [[nodiscard]] Status SetMetricsHandler(MetricsHandler handler);

  // Registers (retrying), then brings the node up; blocks until registered,
  // stopped, or refused for good (ErrRegisterEnrollmentDeleted,
  // ErrRegisterCertificateExpired). Not enabled: returns at once.
  [[nodiscard]] Status Start() ORVEL_EXCLUDES(mu_);
  // Stops the node service and ends Start's waits and the reset loop; a
  // registration exchange in progress is waited for (at most 30 s).
  Status Stop() ORVEL_EXCLUDES(mu_);
  // Removes the data directory, makes its "certs" again and sets "device
  // deleted".
  Status Delete() ORVEL_EXCLUDES(mu_);

  statemachine::StateMachine& GetState() { return *state_; }

  // The node's last value of a metric (Name, Type, Value).
  [[nodiscard]] virtual Result<ReportedMetric> GetMetric(const std::string& name) const;
  [[nodiscard]] virtual Status SendMetrics(const std::vector<ReportedMetric>& metrics);
  [[nodiscard]] virtual Status SendEvent(const Event& event);
  [[nodiscard]] virtual Status SendCommandStatus(const CommandStatus& status);

  [[nodiscard]] Status SetConfig(const Config& cfg);
  // The cloud's CA (PEM), added to the system's roots when registration checks
  // the server.
  [[nodiscard]] Status SetCACertificate(const std::string& pem);
  // The data directory as the device knows it (resolved below ORVEL_ROOT).
  [[nodiscard]] Status SetDirPath(const std::string& dir);
  // Prefixes the certificate files' names with `name` and "_".
  [[nodiscard]] Status SetCertName(const std::string& name);

  // Whether the enrolment certificate file exists (the key file is not looked
  // at).
  bool IsEnroll() const;
  // Enrols with the cloud and saves the answer's certificate and key; returns
  // the stored answer.
  [[nodiscard]] Result<EnrollResponse> Enroll(const EnrollRequest& req);

  // Writes the stored answer's certificate (0644), then its key (0600),
  // creating the certificate directory (0755) when missing. Each file is
  // replaced whole or not at all.
  [[nodiscard]] Status saveEnrollFiles();
  // Reads the files that exist into the registration input's EnrollCert and
  // EnrollPK; a missing file leaves its field as it was.
  [[nodiscard]] Status loadEnrollFiles();

  // Registers with the enrolment pair of the registration input (none when
  // either text is empty) and keeps the answer in registerOut. A refusal of the
  // cloud is one of the ErrRegister... values; "renew certificate" leaves the
  // new pair in enrollOut.
  [[nodiscard]] Status Register();

  // What registration hands the node service.
  enum class CommandKind { kBasic = 0, kAdvanced = 1 };
  struct Command {
    CommandKind kind = CommandKind::kBasic;
    std::string name{};
    std::function<AdvancedCommandOut(const AdvancedCommandIn&)> handler{};
  };
  const std::vector<Command>& commands() const { return commands_; }
  const std::vector<metric::Metric>& metrics() const { return metrics_; }

  const EnrollResponse& enrollOut() const { return enrollOut_; }
  EnrollResponse& enrollOut() { return enrollOut_; }
  const RegisterIn& registerIn() const { return registerIn_; }
  const RegisterOut& registerOut() const { return registerOut_; }
  // The certificate directory and the two files, as real paths (below
  // ORVEL_ROOT).
  std::string CertDir() const;
  std::string EnrollCertPath() const;
  std::string EnrollKeyPath() const;

 private:
  // False when Options::stop ended the wait.
  [[nodiscard]] bool Sleep(std::chrono::milliseconds d) const;
  // Registers until accepted, stopped or refused for good, then builds and
  // starts the node service.
  [[nodiscard]] Status registrationDriver() ORVEL_EXCLUDES(mu_);
  void resetLoop() ORVEL_EXCLUDES(mu_);
  std::shared_ptr<agent::Service> service() const ORVEL_EXCLUDES(mu_);

  Options opts_;
  std::unique_ptr<logging::Logger> log_;  // origin=enrollment
  EnrollResponse enrollOut_{};
  RegisterIn registerIn_{};
  RegisterOut registerOut_{};
  std::string dataDir_{kDefaultDataDir};
  std::string certName_{};

  std::vector<Command> commands_{};
  std::vector<metric::Metric> metrics_{};  // managed ones carry a write handler
  MetricsHandler metricsHandler_{};
  bool enable_ = false;
  std::unique_ptr<statemachine::StateMachine> state_;

  Context ctx_{};          // the run context, made by Start
  mutable Mutex mu_;
  Context::CancelFunc cancel_ ORVEL_GUARDED_BY(mu_);
  bool stopped_ ORVEL_GUARDED_BY(mu_) = false;
  std::shared_ptr<agent::Service> svc_ ORVEL_GUARDED_BY(mu_);
  std::shared_ptr<sparkplugb::ResetRequest> resetAgent_ ORVEL_GUARDED_BY(mu_);
  std::jthread resetThread_ ORVEL_GUARDED_BY(mu_);
};

}  // namespace orvel::sdk::remoteagent
