#include "orvel-vrk-agent/cmd/app_startup.h"

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/root.h"
#include "common/stop_signals.h"
#include "orvel-vrk-agent/cmd/commands.h"
#include "orvel-vrk-agent/internal/app/commands.h"
#include "orvel-vrk-agent/internal/app/managed_metrics.h"
#include "orvel-vrk-agent/internal/credential/credential.h"
#include "orvel-vrk-agent/internal/helper/utils/download.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/shared/shared.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace orvel::agent::cmd {
namespace {

namespace remoteagent = orvel::sdk::remoteagent;

// What one run brings up. Members go in the reverse order: the stop hook first, then the
// manager (a listener of the configuration, over the agent), the subscriber, the agent.
struct Run {
  std::unique_ptr<remoteagent::RemoteAgent> agent;
  std::unique_ptr<app::StateSubscriber> subscriber;
  std::unique_ptr<metrics::MetricsManager> manager;
  std::optional<std::stop_callback<std::function<void()>>> stop_registering;
};

Status Sequence(const app::StartupOptions& waits, StartupRequest& req) {
  app::StartupOptions opts = waits;
  opts.ctx = req.ctx;
  const log::Entry& log = req.log;
  // Refused for good while up (registering again after a reset): the run ends as the
  // same refusal ends the start.
  opts.on_refused = [logged = &log, fail = req.fail](const Error& err) {
    logged->Error("failed to start agent: {}", err);
    if (fail) fail(err);
  };
  const config::Config& cfg = *req.config;

  log.Info("Preflight 1/3: check local Orvel Edge service is ready");
  if (auto st = app::Ping(opts); !st) {
    log.Error("failed to ping: {}", st.error());
    return st;
  }

  log.Info("Preflight 2/3: check connection to VRK server");
  const std::optional<std::string> certificate =
      cfg.Security.SkipTLSVerify ? std::nullopt : std::optional<std::string>(req.certificate);
  if (auto st = app::CheckConnection(cfg.VRKServer.Host, certificate, opts); !st) {
    log.Error("failed to check connection: {}", st.error());
    return st;
  }

  log.Info("Preflight 3/3: register agent");
  auto agent = app::NewAgent(cfg, req.certificate, opts);
  if (!agent) {
    log.Error("failed to register agent: {}", agent.error());
    return Fail(agent.error());
  }
  auto run = std::make_shared<Run>();
  run->agent = std::move(*agent);
  // Last of this run's actions, on every path: the agent stops first, so that no command
  // or metric write reaches the manager or the subscriber once they stop or go away; then
  // what the run made goes away.
  req.cleanups.Add([run, &log] {
    run->stop_registering.reset();
    if (run->agent) {
      log.Warn("Stopping agent...");
      if (auto st = run->agent->Stop(); !st) log.Error("failed to stop agent: {}", st.error());
      log.Warn("Agent stopped");
    }
    if (run->manager) {
      log.Warn("Stopping metrics manager...");
      run->manager->Stop();
      log.Warn("Metrics manager stopped");
    }
    if (run->subscriber) run->subscriber->Stop();
    run->manager.reset();
    run->subscriber.reset();
    run->agent.reset();
  });

  run->subscriber = std::make_unique<app::StateSubscriber>(*run->agent);
  run->subscriber->Start();

  run->manager = app::SetupMetrics(*run->agent);
  app::RegisterManagedMetrics(*run->agent);
  metrics::MetricsManager* manager = run->manager.get();
  // Downloads trust the agent's own certificate besides the system's roots, as its
  // cloud may serve the files.
  const utils::DownloadOptions download{
      .extra_ca_file = cfg.Security.SkipTLSVerify ? std::string() : RootPath(shared::kCertFile),
      .allow_http = cfg.Security.AllowHTTPDownloads};
  app::RegisterCommands(*run->agent, app::WithMetricsManager(*manager, {.download = download, .context = req.ctx}));

  // Registration retries until the cloud accepts: a stop signal meanwhile ends it.
  remoteagent::RemoteAgent* sdk_agent = run->agent.get();
  run->stop_registering.emplace(req.ctx.Token(), std::function<void()>([sdk_agent] { (void)sdk_agent->Stop(); }));
  Status started = app::Start(*run->agent, manager, opts);
  run->stop_registering.reset();
  if (!started) {
    log.Error("failed to start agent: {}", started.error());
    return started;
  }
  return {};
}

}  // namespace

StartupFunc AppStartup(app::StartupOptions opts) {
  return [opts = std::move(opts)](StartupRequest& req) { return Sequence(opts, req); };
}

StartOptions DeviceStartOptions(app::StartupOptions opts) {
  return StartOptions{.startup = AppStartup(std::move(opts)),
                      .register_certificate_expired = remoteagent::ErrRegisterCertificateExpired,
                      .register_enrollment_deleted = remoteagent::ErrRegisterEnrollmentDeleted};
}

void RunProgram(int argc, char** argv, const std::function<StartOptions()>& make_start) {
  // Before any thread exists: the daemon run receives the stop signals itself, and a
  // write to a gone peer must fail rather than end the agent.
  orvel::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  log::Setup();
  Seams seams{.start = make_start(),
              .import_credentials = [](const std::string& path) { return credential::ImportCredentials(path); }};
  vrkerr::ExitWithCode(Execute(argc, argv, seams));
}

}  // namespace orvel::agent::cmd
