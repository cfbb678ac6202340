// What client and check mode share: the broker connection made ready within a context
// (Connect), the device's state read from the state queue (GetDeviceState), the first
// wait for it with its exit statuses (AwaitDeviceState), and the end of the process when
// an established connection is lost (OnDisConnectHook).
//
//   auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
//   auto conn = cmd::Connect(ctx, conf, nullptr, cmd::OnDisConnectHook, {d2c, nexit}, "", "", {}, log);
//   if (!conn || ctx.Done()) ...                                   // status 1
//   int status = cmd::AwaitDeviceState(state_ctx, *conn, conf, log);  // 0, 21 or 22
//
// Thread safety: the functions keep no state of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/model/connection.h"
#include "tunvex/pkg/tunvex/mqtt/connection.h"

namespace orvel::tunvex::cmd {

// The waits of Connect; tests shorten them, the program keeps these values.
struct ConnectOptions {
  mqtt::Connection::Options mqtt{};
  std::chrono::milliseconds ready_poll{1000};  // between "waiting to connect to broker..." lines
};

// Builds the connection (mqtt::Connection::New), starts it and waits while `ctx` lasts
// until its subscriptions are in place. nullptr, with the error logged, when New or
// Start failed; the caller checks whether `ctx` ended.
[[nodiscard]] std::unique_ptr<mqtt::Connection> Connect(const Context& ctx, const Configuration& conf,
                                                        mqtt::Connection::OnConnectInitCallback on_connect,
                                                        mqtt::Connection::OnConnectInitCallback on_disconnect,
                                                        std::vector<std::string> sub_topics, std::string will_topic,
                                                        std::string will_payload, const ConnectOptions& opts,
                                                        const util::Logger& log);

// The next device state of `queue`: whether it says "connected"; the context's error
// when `ctx` ended first.
[[nodiscard]] Result<bool> GetDeviceState(const Context& ctx, model::MessageQueue& queue);

// Logs "wait davice state . . . . ." and waits within `ctx` for the device's state:
// 0 when online, 21 when none came, 22 when it is not online, each logged.
[[nodiscard]] int AwaitDeviceState(const Context& ctx, model::Connection& conn, const model::CommonProfile& profile,
                                   const util::Logger& log);

// The on-disconnect callback of client and check mode: the process ends with status 1.
[[noreturn]] void OnDisConnectHook(model::Connection& client);

// Ends the process at once with `status`: nothing is cleaned up or published, so the
// broker sends the connection's last will.
[[noreturn]] void ExitNow(int status);

}  // namespace orvel::tunvex::cmd
