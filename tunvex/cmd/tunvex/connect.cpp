/*
 * Brings up the broker connection and turns a device's reported state into an exit status. Check
 * mode calls Connect first and then passes the connection to AwaitDeviceState, which judges by a
 * single message from the state queue. Both waits are bounded by the caller's context, while
 * OnDisConnectHook ends the whole process instead of returning a status.
 */
#include "tunvex/cmd/tunvex/connect.h"

#include <cstdio>
#include <cstdlib>

#include "common/text_forms.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::cmd {

// Null means that creating or starting the connection failed. A context that ends during the wait
// still yields a connection, perhaps not ready, so callers must test `ctx.Done()` too, as
// CheckFunc does.
std::unique_ptr<mqtt::Connection> Connect(const Context& ctx, const Configuration& conf,
                                          mqtt::Connection::OnConnectInitCallback on_connect,
                                          mqtt::Connection::OnConnectInitCallback on_disconnect,
                                          std::vector<std::string> sub_topics, std::string will_topic,
                                          std::string will_payload, const ConnectOptions& opts,
                                          const util::Logger& log) {
  const model::CommonProfile& profile = conf;
  auto conn = mqtt::Connection::New(profile, conf, std::move(sub_topics), std::move(will_topic),
                                    std::move(will_payload), opts.mqtt);
  if (!conn) {
    log.Errorf("{}", conn.error());
    return nullptr;
  }
  log.Infof("MQTT configuration ok");
  if (auto st = (*conn)->Start(std::move(on_connect), std::move(on_disconnect)); !st) {
    log.Errorf("{}", st.error());
    return nullptr;
  }
  log.Infof("MQTT start ok");
  while (!ctx.Done() && !(*conn)->IsReady()) {
    log.Infof("waiting to connect to broker...");
    (void)ctx.SleepFor(opts.ready_poll);
  }
  log.Infof("MQTT connection ready");
  return std::move(*conn);
}

// An error means no message came; false is a device that reported itself offline.
Result<bool> GetDeviceState(const Context& ctx, model::MessageQueue& queue) {
  std::optional<model::Message> msg = queue.Pop(ctx);
  if (!msg) return Fail(ctx.Err().value_or(ErrContextCanceled));
  return model::IsDeviceOnline(msg->Content);
}

int AwaitDeviceState(const Context& ctx, model::Connection& conn, const model::CommonProfile& profile,
                     const util::Logger& log) {
  log.Infof("wait davice state . . . . .");
  auto online = GetDeviceState(ctx, conn.GetDevicesStategQueue());
  if (!online) {
    log.Warnf("group: {}, device: {} is not found", profile.group, profile.device);
    return kExitDeviceNotFound;
  }
  if (!*online) {
    log.Warnf("group: {}, device: {} is offline", profile.group, profile.device);
    return kExitDeviceOffline;
  }
  log.Infof("group: {}, device: {} is online", profile.group, profile.device);
  return kExitOK;
}

void OnDisConnectHook(model::Connection&) { ExitNow(kExitMqttConnection); }

// _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output must
// be written out first.
void ExitNow(int status) {
  std::fflush(stdout);  // the banner
  util::LogFlush();
  std::_Exit(status);
}

}  // namespace orvel::tunvex::cmd
