#include <memory>
#include <thread>

#include "common/stop_signals.h"
#include "tunvex/cmd/tunvex/modes.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/client/session_mgmt.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/model/topic.h"
#include "tunvex/pkg/tunvex/version.h"

namespace orvel::tunvex::cmd {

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
  conn->SetOnLost([&mgmt](const std::string& topic) {
    const model::ClientSideTopic t = model::ParseClientSideTopic(topic);
    if (t.kind == model::ClientSideTopic::Kind::kData) mgmt.SessionCut(t.session);
  });
  {
    auto [state_ctx, state_cancel] = Context::WithTimeout(ctx, opts.state_wait);
    if (const int status = AwaitDeviceState(state_ctx, *conn, profile, log); status != kExitOK) return status;
  }

  // The device-state watch: a device that goes offline ends the client.
  std::jthread watch([&, ctx = ctx] {
    while (!ctx.Done()) {
      auto online = GetDeviceState(ctx, conn->GetDevicesStategQueue());
      if (!online) return;
      if (!*online) {
        log.Warnf("group: {}, device: {} is offline", conf.group, conf.device);
        ExitNow(kExitDeviceOffline);
      }
      log.Infof("group: {}, device: {} is online", conf.group, conf.device);
    }
  });

  conn->ForcePublish({.Topic = cstate,
                      .QOS = 0,
                      .Retain = false,
                      .Content = model::GetClientStatePayload({.id = conf.token, .online = true, .maxPacketSize = 0})});
  log.Infof("client token: {}", conf.token);

  // The downlink dispatcher: the device's data and session ends, in order of arrival.
  std::jthread dispatcher([&, ctx = ctx] {
    model::MessageQueue& in = conn->GetClientInComingQueue();
    while (std::optional<model::Message> msg = in.Pop(ctx)) {
      const model::ClientSideTopic t = model::ParseClientSideTopic(msg->Topic);
      if (t.kind == model::ClientSideTopic::Kind::kExit) {
        mgmt.SessionClose(t.session);
      } else if (t.kind == model::ClientSideTopic::Kind::kData && msg->Lost) {
        // Data of the session was dropped: the local program sees its connection end
        // (and the device a CEXIT), never a stream with a hole.
        log.Warnf("session:{} lost data, closing it", t.session);
        mgmt.SessionClose(t.session);
      } else if (t.kind == model::ClientSideTopic::Kind::kData) {
        mgmt.SessionWrite(t.session, msg->Content);
      }
    }
    conn->ForcePublish({.Topic = cstate, .QOS = 0, .Retain = false, .Content = offline});
    (void)conn->Stop();
    log.Infof("logout, token: {}", conf.token);
  });

  auto listener = util::TcpListener::Listen(conf.localAddr);
  if (!listener) {
    log.Errorf("failed to start server, err: {}", listener.error());
    ExitNow(kExitListenFailed);
  }
  log.Infof("Proxy server start and listening on: {}", (*listener)->Addr());

  std::jthread accept_loop([&, ctx = ctx] {
    client::SessionCounter counter;
    while (!ctx.Done()) {
      auto accepted = (*listener)->Accept();
      if (ctx.Done()) return;
      if (!accepted) {
        if (accepted.error().Is(util::ErrNetClosed)) return;
        log.Errorf("failed to accept client connection, err: {}", accepted.error());
        ExitNow(kExitAcceptFailed);
      }
      mgmt.NewSession(ctx, counter.Next(), profile, std::move(*accepted), *conn);
    }
  });

  signals.Wait();  // serving: a stop signal now ends the run in order
  (*listener)->Close();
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
