#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/root.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/connection.h"
#include "remote-agent-sdk/internal/agent/service.h"
#include "remote-agent-sdk/internal/logging/logging.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::sdk::remoteagent {

Status RemoteAgent::Enable(bool on) {
  enable_ = on;
  return {};
}

Status RemoteAgent::RegisterBasicCommand(BasicCommand cmd) {
  commands_.push_back({.kind = CommandKind::kBasic,
                       .name = cmd.Name,
                       .handler = [h = std::move(cmd.Handler)](const AdvancedCommandIn& in) {
                         BasicCommandOut out = h(BasicCommandIn{.TaskID = in.TaskID, .Value = in.Value});
                         return AdvancedCommandOut{
                             .TaskID = out.TaskID, .Code = out.Code, .Status = out.Status, .Value = out.Value};
                       }});
  return {};
}

Status RemoteAgent::RegisterAdvancedCommand(AdvancedCommand cmd) {
  commands_.push_back({.kind = CommandKind::kAdvanced, .name = cmd.Name, .handler = std::move(cmd.Handler)});
  return {};
}

Status RemoteAgent::SetManagedMetric(ManagedMetric m) {
  metrics_.push_back({.Name = m.Name, .Type = m.Type, .Value = m.Value, .Func = std::move(m.Handler)});
  return {};
}

Status RemoteAgent::SetReportedMetric(ReportedMetric m) {
  metrics_.push_back({.Name = m.Name, .Type = m.Type, .Value = m.Value});
  return {};
}

Status RemoteAgent::SetMetricsHandler(MetricsHandler handler) {
  metricsHandler_ = std::move(handler);
  return {};
}

// --- start and the registration driver ---

Status RemoteAgent::Start() {
  {
    MutexLock lock(mu_);
    auto [ctx, cancel] = Context::WithCancel(Context{});
    ctx_ = ctx;
    cancel_ = cancel;
    if (stopped_) cancel_();  // a Stop that came first
  }
  if (!enable_) return {};
  Status result = registrationDriver();
  {
    MutexLock lock(mu_);
    if (!ctx_.Done()) resetThread_ = std::jthread([this] { resetLoop(); });
  }
  return result;
}

Status RemoteAgent::registrationDriver() {
  using statemachine::State;
  state_->SetStatus(State::kInit);
  state_->SetStatus(State::kConnecting);
  size_t retry = 0;
  // Whether the last answer asked for a renewal too: only the first renewal in a row
  // registers again at once, so that a cloud that keeps asking for one is not hammered.
  bool renewed = false;
  while (true) {
    if (ctx_.Done()) return {};
    (void)loadEnrollFiles();  // no files: the cloud decides
    Status st = Register();
    if (st) break;
    const Error& err = st.error();
    const bool renewStreak = renewed;
    renewed = err.Is(ErrRegisterRenewCertificate);
    if (err.Is(ErrRegisterEnrollmentNotApproved)) {
      state_->SetStatus(State::kPendingApproval);
    } else if (err.Is(ErrRegisterRejected)) {
      state_->SetStatus(State::kRejected);
    } else if (err.Is(ErrRegisterRenewCertificate)) {
      (void)saveEnrollFiles();
      if (!renewStreak) continue;  // the first in a row: at once, not counted
    } else if (err.Is(ErrRegisterEnrollmentDeleted)) {
      (void)Delete();
      state_->SetStatus(State::kEnrollmentNotAccepted);
      return st;
    } else if (err.Is(ErrRegisterCertificateExpired)) {
      (void)Delete();
      state_->SetStatus(State::kCertificateExpired);
      return st;
    }
    const std::vector<std::chrono::milliseconds>& waits = opts_.register_waits;
    const std::chrono::milliseconds wait =
        waits.empty() ? std::chrono::milliseconds(0) : waits[std::min(retry, waits.size() - 1)];
    if (opts_.on_register_wait) opts_.on_register_wait(wait);
    if (!ctx_.SleepFor(wait)) return {};
    ++retry;
  }
  state_->SetStatus(State::kProvisioning);

  agent::In in{.DeviceID = registerOut_.DeviceID,
               .Host = registerOut_.HostName,
               .Port = registerOut_.Port,
               .Cert = registerOut_.AuthData.Certificate,
               .PrivKey = registerOut_.AuthData.PrivateKey,
               .CA = registerOut_.AuthData.CA,
               .VerifySkip = registerIn_.VerifySkip};
  std::vector<agent::command::Command> commands;
  for (const Command& c : commands_) {
    // The node uses only the handler's code and status text.
    commands.push_back(agent::command::AppCommand(c.name, [h = c.handler](const agent::command::AppRequest& r) {
      AdvancedCommandOut out = h(AdvancedCommandIn{.TaskID = r.TaskID, .Value = r.Value, .Data = r.Data});
      return agent::command::AppResult{.Code = out.Code, .Status = out.Status};
    }));
  }
  auto reset = std::make_shared<sparkplugb::ResetRequest>();
  agent::Service::Options serviceOpts;
  if (opts_.service) opts_.service(serviceOpts);
  auto svc = std::make_shared<agent::Service>(ctx_, in, std::move(commands), metrics_, *state_, dataDir_, certName_,
                                              reset, std::move(serviceOpts));
  if (metricsHandler_) {
    svc->SetMetricsHandler([h = metricsHandler_] {
      auto [managed, reported] = h();
      std::vector<metric::Metric> out;
      for (ManagedMetric& m : managed) {
        out.push_back({.Name = std::move(m.Name),
                       .Type = std::move(m.Type),
                       .Value = std::move(m.Value),
                       .Timestamp = 0,
                       .Func = std::move(m.Handler)});
      }
      for (ReportedMetric& m : reported) {
        out.push_back({.Name = std::move(m.Name),
                       .Type = std::move(m.Type),
                       .Value = std::move(m.Value),
                       .Timestamp = 0,
                       .Func = {}});
      }
      return out;
    });
  }
  std::shared_ptr<agent::Service> previous;  // let go outside the lock: it closes its tunnels
  MutexLock lock(mu_);
  if (ctx_.Done()) return {};  // stopped while registering: no node
  previous = std::exchange(svc_, svc);
  resetAgent_ = reset;
  (void)svc->Start();  // its failures are its own to log
  return {};
}

void RemoteAgent::resetLoop() {
  while (!ctx_.Done()) {
    std::shared_ptr<sparkplugb::ResetRequest> reset;
    {
      MutexLock lock(mu_);
      reset = resetAgent_;
    }
    if (!reset) {
      // No node yet: only the driver run here makes one, so wait for the end.
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      cv.wait(lock, ctx_.Token(), [] { return false; });
      return;
    }
    if (!reset->Wait(ctx_)) return;
    if (auto svc = service()) {
      auto [now, end] = Context::WithCancel(Context());
      end();  // a running command is not waited for
      (void)svc->Stop(now);
    }
    if (!ctx_.SleepFor(opts_.reset_pause)) return;
    // Only a refusal for good comes back as an error: the node is gone for good then.
    if (Status st = registrationDriver(); !st) {
      if (opts_.on_refused) opts_.on_refused(st.error());
      return;
    }
  }
}

Status RemoteAgent::Stop() {
  std::jthread loop;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    cancel_();
    loop = std::move(resetThread_);
  }
  // The loop may be stopping the node or registering; neither starts a node
  // once the run context has ended.
  if (loop.joinable()) loop.join();
  if (auto svc = service()) {
    auto [bounded, cancel] = Context::WithTimeout(Context(), opts_.command_stop_wait);
    (void)svc->Stop(bounded);
    cancel();
  }
  return {};
}

Status RemoteAgent::Delete() {
  if (auto svc = service()) {
    (void)svc->DeleteThing(true);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(RootPath(dataDir_), ec);
    std::filesystem::create_directories(CertDir(), ec);
    std::filesystem::permissions(CertDir(), std::filesystem::perms(0755), ec);
  }
  state_->SetStatus(statemachine::State::kDeviceDeleted);
  return {};
}

std::shared_ptr<agent::Service> RemoteAgent::service() const {
  MutexLock lock(mu_);
  return svc_;
}

// --- sends, once the node exists ---

Result<ReportedMetric> RemoteAgent::GetMetric(const std::string& name) const {
  auto svc = service();
  if (!svc) return Fail(ErrServiceNotInitialized);
  auto m = svc->GetMetric(name);
  if (!m) return Fail(m.error());
  return ReportedMetric{.Name = m->Name, .Type = m->Type, .Value = m->Value};
}

Status RemoteAgent::SendMetrics(const std::vector<ReportedMetric>& metrics) {
  auto svc = service();
  if (!svc) return Fail(ErrServiceNotInitialized);
  std::vector<metric::Metric> records;
  records.reserve(metrics.size());
  for (const ReportedMetric& m : metrics) records.push_back({.Name = m.Name, .Type = m.Type, .Value = m.Value});
  return svc->SendMetrics(records);
}

Status RemoteAgent::SendEvent(const Event& event) {
  auto svc = service();
  if (!svc) return Fail(ErrServiceNotInitialized);
  // Microseconds, truncated to whole milliseconds.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return svc->SendEvent({.PrvdName = event.PrvdName,
                         .SrcName = event.SrcName,
                         .TagName = event.TagName,
                         .Value = event.Value,
                         .Ts = static_cast<std::int64_t>(ms.count()) * 1000,
                         .Type = "",
                         .EventSeverity = event.Severity,
                         .EventUser = ""});
}

Status RemoteAgent::SendCommandStatus(const CommandStatus& status) {
  auto svc = service();
  if (!svc) return Fail(ErrServiceNotInitialized);
  return svc->SendCommandStatus(
      {.Name = status.Name, .TaskID = status.TaskID, .Code = status.Code, .Value = status.Value, .Data = status.data});
}

}  // namespace orvel::sdk::remoteagent
