#include "tunvex/cmd/tunvex/modes.h"

#include "common/stop_signals.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/model/topic.h"
#include "tunvex/pkg/tunvex/version.h"

namespace orvel::tunvex::cmd {

int CheckFunc(const ModeArgs& args, const ModeOptions& opts) {
  PrintBanner();
  const util::Logger log = (opts.log ? *opts.log : util::LogNew(util::kDebug)).WithField("origin", "main");
  const Configuration conf = ArgsInit(args.conf, log);
  // `localAddr` is not needed: check mode opens no port.
  if (Status st = RequireKeys(conf, {"server", "group", "device"}); !st) {
    log.Panicf("invalid configuration, err: {}", st.error());
    return kExitInvalidConfiguration;
  }
  const model::CommonProfile& profile = conf;
  // Never kept: a stop signal ends a check as the signal's own action would.
  StopSignals signals(StopSignals::Start::kDefaultAction);

  auto [ctx, cancel] = Context::WithTimeout(Context(), opts.connect_limit);
  std::unique_ptr<mqtt::Connection> conn =
      Connect(ctx, conf, nullptr, OnDisConnectHook, {model::D2CTopic(profile, "+"), model::NExitTopic(profile, "+")},
              "", "", opts.connect, log);
  if (!conn || ctx.Done()) {
    log.Errorf("failed to init mqtt connection");
    return kExitMqttConnection;
  }
  // A limit of its own: the first one may be nearly used up by the connection.
  auto [state_ctx, state_cancel] = Context::WithTimeout(Context(), opts.state_wait);
  if (const int status = AwaitDeviceState(state_ctx, *conn, profile, log); status != kExitOK) return status;
  state_cancel();
  cancel();
  log.Infof("all processes are completed");
  // The connection ends with the process, without a word to the broker.
  return kExitOK;
}

}  // namespace orvel::tunvex::cmd
