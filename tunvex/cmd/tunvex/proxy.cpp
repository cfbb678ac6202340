#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/stop_signals.h"
#include "tunvex/cmd/tunvex/modes.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/client/dispatch.h"
#include "tunvex/pkg/tunvex/client/session_mgmt.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/model/topic.h"
#include "tunvex/pkg/tunvex/version.h"

namespace orvel::tunvex::cmd {
namespace {

// Reads the device's states while `ctx` lasts: a device that goes offline ends the
// process (status 22).
void WatchDeviceState(const Context& ctx, mqtt::Connection& conn, const Configuration& conf,
                      const util::Logger& log) {
  while (!ctx.Done()) {
    auto online = GetDeviceState(ctx, conn.GetDevicesStategQueue());
    if (!online) return;
    if (!*online) {
      log.Warnf("group: {}, device: {} is offline", conf.group, conf.device);
      ExitNow(kExitDeviceOffline);
    }
    log.Infof("group: {}, device: {} is online", conf.group, conf.device);
  }
}

// The client's end once the downlink has ended: announced offline (`offline` on
// `cstate`), the connection stopped.
void LogOut(mqtt::Connection& conn, const std::string& cstate, const std::string& offline, const std::string& token,
            const util::Logger& log) {
  conn.ForcePublish({.Topic = cstate, .QOS = 0, .Retain = false, .Content = offline});
  (void)conn.Stop();
  log.Infof("logout, token: {}", token);
}

// Listens on `addr` for the local programs; a failure ends the process (status 41).
std::unique_ptr<util::TcpListener> Listen(const std::string& addr, const util::Logger& log) {
  auto listener = util::TcpListener::Listen(addr);
  if (!listener) {
    log.Errorf("failed to start server, err: {}", listener.error());
    ExitNow(kExitListenFailed);
  }
  log.Infof("Proxy server start and listening on: {}", (*listener)->Addr());
  return std::move(*listener);
}

// Starts a session for each local connection accepted until `ctx` ends or the listener
// is closed; a failed accept ends the process (status 42).
void AcceptLoop(const Context& ctx, util::TcpListener& listener, client::ClientSessionMgmt& mgmt,
                const model::CommonProfile& profile, mqtt::Connection& conn, const util::Logger& log) {
  client::SessionCounter counter;
  while (!ctx.Done()) {
    auto accepted = listener.Accept();
    if (ctx.Done()) return;
    if (!accepted) {
      if (accepted.error().Is(util::ErrNetClosed)) return;
      log.Errorf("failed to accept client connection, err: {}", accepted.error());
      ExitNow(kExitAcceptFailed);
    }
    mgmt.NewSession(ctx, counter.Next(), profile, std::move(*accepted), conn);
  }
}

}  // namespace

int ProxyFunc(const ModeArgs& args, const ModeOptions& opts) {
  PrintBanner();
  const util::Logger base = opts.log ? *opts.log : util::LogNew(util::kDebug);
  const util::Logger log = base.WithField("origin", "main");
  const Configuration conf = ArgsInit(args.conf, log);
  if (Status st = RequireKeys(conf, {"server", "group", "device", "localAddr"}); !st) {
    log.Panicf("invalid configuration, err: {}", st.error());
    return kExitInvalidConfiguration;
  }
  const model::CommonProfile& profile = conf;
  // Before any other thread: from here on the stop signals are taken by this one.
  StopSignals signals(StopSignals::Start::kDefaultAction);

  auto [ctx, cancel] = Context::WithCancel(Context());
  const std::string cstate = model::CStateTopic(profile);
  const std::string offline = model::GetClientStatePayload({.id = conf.token, .online = false, .maxPacketSize = 0});
  // The session table outlives the connection, whose network thread cuts its sessions.
  // Its sessions are ended (Stop) before the connection stops.
  client::ClientSessionMgmt mgmt(base);
  std::unique_ptr<mqtt::Connection> conn =
      Connect(ctx, conf, nullptr, OnDisConnectHook, {model::D2CTopic(profile, "+"), model::NExitTopic(profile, "+")},
              cstate, offline, opts.connect, log);
  if (!conn || ctx.Done()) {
    log.Errorf("failed to init mqtt connection");
    return kExitMqttConnection;
  }
  // Runs on the connection's network thread; the table outlives the connection.
  conn->SetOnLost([&mgmt](const std::string& topic) { client::CutLostSession(mgmt, topic); });
  {
    auto [state_ctx, state_cancel] = Context::WithTimeout(ctx, opts.state_wait);
    if (const int status = AwaitDeviceState(state_ctx, *conn, profile, log); status != kExitOK) return status;
  }

  std::jthread watch([&, ctx = ctx] { WatchDeviceState(ctx, *conn, conf, log); });
  conn->ForcePublish({.Topic = cstate,
                      .QOS = 0,
                      .Retain = false,
                      .Content = model::GetClientStatePayload({.id = conf.token, .online = true, .maxPacketSize = 0})});
  log.Infof("client token: {}", conf.token);
  std::jthread dispatcher([&, ctx = ctx] {
    client::Dispatch(ctx, conn->GetClientInComingQueue(), mgmt, log);
    LogOut(*conn, cstate, offline, conf.token, log);
  });
  const std::unique_ptr<util::TcpListener> listener = Listen(conf.localAddr, log);
  std::jthread accept_loop([&, ctx = ctx] { AcceptLoop(ctx, *listener, mgmt, profile, *conn, log); });

  signals.Wait();  // serving: a stop signal now ends the run in order
  listener->Close();
  cancel();
  accept_loop.join();
  // Before the dispatcher is awaited: a write to a local program that does not read
  // would hold it.
  mgmt.Stop();
  dispatcher.join();
  watch.join();
  log.Infof("all processes are completed");
  return kExitOK;
}

}  // namespace orvel::tunvex::cmd
