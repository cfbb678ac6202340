#include <filesystem>
#include <system_error>

#include "common/root.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::sdk::remoteagent {

Status RemoteAgent::Enable(bool on) {
  enable_ = on;
  return {};
}

Status RemoteAgent::RegisterBasicCommand(BasicCommand cmd) {
  commands_.push_back(
      {.kind = CommandKind::kBasic,
       .name = cmd.Name,
       .handler = [h = std::move(cmd.Handler)](const AdvancedCommandIn &in) {
         BasicCommandOut out =
             h(BasicCommandIn{.TaskID = in.TaskID, .Value = in.Value});
         return AdvancedCommandOut{.TaskID = out.TaskID,
                                   .Code = out.Code,
                                   .Status = out.Status,
                                   .Value = out.Value};
       }});
  return {};
}

Status RemoteAgent::RegisterAdvancedCommand(AdvancedCommand cmd) {
  commands_.push_back({.kind = CommandKind::kAdvanced,
                       .name = cmd.Name,
                       .handler = std::move(cmd.Handler)});
  return {};
}

Status RemoteAgent::SetManagedMetric(ManagedMetric m) {
  metrics_.push_back({.Name = m.Name,
                      .Type = m.Type,
                      .Value = m.Value,
                      .Func = std::move(m.Handler)});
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

// The node service does not exist yet: Start registers nothing beyond the
// enable check.
Status RemoteAgent::Start() {
  auto [ctx, cancel] = Context::WithCancel(Context{});
  ctx_ = ctx;
  cancel_ = cancel;
  if (!enable_)
    return {};
  return Fail(Error::New("node service not built"));
}

Status RemoteAgent::Stop() {
  cancel_();
  return {};
}

Status RemoteAgent::Delete() {
  std::error_code ec;
  std::filesystem::remove_all(RootPath(dataDir_), ec);
  std::filesystem::create_directories(CertDir(), ec);
  std::filesystem::permissions(CertDir(), std::filesystem::perms(0755), ec);
  state_->SetStatus(statemachine::State::kDeviceDeleted);
  return {};
}

Result<ReportedMetric> RemoteAgent::GetMetric(const std::string &) const {
  return Fail(ErrServiceNotInitialized);
}
Status RemoteAgent::SendMetrics(const std::vector<ReportedMetric> &) {
  return Fail(ErrServiceNotInitialized);
}
Status RemoteAgent::SendEvent(const Event &) {
  return Fail(ErrServiceNotInitialized);
}
Status RemoteAgent::SendCommandStatus(const CommandStatus &) {
  return Fail(ErrServiceNotInitialized);
}

} // namespace orvel::sdk::remoteagent
