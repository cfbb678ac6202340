#include "orvel-vrk-agent/cmd/app_startup.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/root.h"
#include "orvel-vrk-agent/internal/app/commands.h"
#include "orvel-vrk-agent/internal/app/managed_metrics.h"
#include "orvel-vrk-agent/internal/config/duration.h"
#include "orvel-vrk-agent/internal/helper/utils/download.h"
#include "orvel-vrk-agent/internal/shared/shared.h"

namespace orvel::agent::cmd {
namespace {

namespace remoteagent = orvel::sdk::remoteagent;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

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

Status ApplyTestWaits(std::string_view spec, StartOptions& start, app::StartupOptions& app) {
  const std::map<std::string_view, std::function<void(std::chrono::nanoseconds)>> setters = {
      {"boot", [&](auto d) { start.boot_wait = duration_cast<milliseconds>(d); }},
      {"ping-first", [&](auto d) { app.ping.initial = d; }},
      {"ping-cap", [&](auto d) { app.ping.max = d; }},
      {"ping-limit", [&](auto d) { app.ping.max_elapsed = d; }},
      {"check-first", [&](auto d) { app.check_connection.initial = d; }},
      {"check-cap", [&](auto d) { app.check_connection.max = d; }},
      {"login-first", [&](auto d) { app.login.initial = d; }},
      {"login-cap", [&](auto d) { app.login.max = d; }},
      {"login-limit", [&](auto d) { app.login.max_elapsed = d; }},
      {"connected-first", [&](auto d) { app.connected.initial = d; }},
      {"connected-cap", [&](auto d) { app.connected.max = d; }},
      {"connected-limit", [&](auto d) { app.connected.max_elapsed = d; }},
      {"register", [&](auto d) { app.sdk.register_waits = {duration_cast<milliseconds>(d)}; }},
      {"enroll", [&](auto d) { app.sdk.enroll_waits = {duration_cast<milliseconds>(d)}; }},
      {"reset", [&](auto d) { app.sdk.reset_pause = duration_cast<milliseconds>(d); }},
  };
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("invalid test wait \"{}\"", item));
    auto setter = setters.find(item.substr(0, eq));
    if (setter == setters.end()) return Fail(Errorf("unknown test wait \"{}\"", item.substr(0, eq)));
    auto d = config::ParseDuration(item.substr(eq + 1));
    if (!d) return Fail(d.error());
    if (d->count() < 0) return Fail(Errorf("invalid test wait \"{}\"", item));
    setter->second(*d);
  }
  return {};
}

}  // namespace orvel::agent::cmd
