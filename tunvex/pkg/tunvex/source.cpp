#include "tunvex/pkg/tunvex/source.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/job.h"
#include "common/stop_signals.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/device/client_mgmt.h"
#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/limitation.h"
#include "tunvex/pkg/tunvex/model/topic.h"
#include "tunvex/pkg/tunvex/mqtt/connection.h"
#include "tunvex/pkg/tunvex/version.h"

namespace orvel::tunvex {
namespace {

using namespace std::chrono_literals;

// The step runner's view of the tunnel's logger.
struct JobLog {
  const util::Logger& log;
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    log.Infof(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    log.Errorf(f, std::forward<Args>(args)...);
  }
};

}  // namespace

int SourceCmd(const std::string& conf_path) {
  PrintBanner();
  const util::Logger log = util::LogNew(util::kDebug).WithField("origin", "main");
  const Configuration conf = ArgsInit(conf_path, log);
  const model::CommonProfile& profile = conf;
  log.Infof("* Group: {}, Device: {}", conf.group, conf.device);
  log.Debugf("* Conf: {}", ConfigurationText(conf));

  // Before any other thread: from here on the stop signals are taken by this one.
  StopSignals signals(StopSignals::Start::kDefaultAction);

  // Said at every end the process lives to see, a stop signal or a limit: the will is not
  // retained, and a retained "connected" left behind would show a device with no tunnel
  // end as on line to every later check and client.
  const model::Message disconnect{.Topic = model::NStateTopic(profile),
                                  .QOS = 1,
                                  .Retain = true,
                                  .Content = model::GetDeviceStatePayload(false, conf)};
  // Destroyed in reverse order: the limits first, the message manager last, since the
  // connection calls it after every (re)connection until the connection is gone.
  std::unique_ptr<device::ClientMgmt> mgmt;
  std::unique_ptr<mqtt::Connection> conn;
  std::optional<LimitationWorker> limits;

  Jobs jobs{.Name = "",
            .Jobs = {
                {.Name = "int broker",
                 .Func = [&]() -> Status {
                   std::vector<std::string> subs = {model::CStateTopic(profile), model::CExitTopic(profile, "+"),
                                                    model::C2DTopic(profile, "+")};
                   auto c = mqtt::Connection::New(profile, conf, std::move(subs), model::NStateTopic(profile),
                                                  model::GetDeviceStatePayload(false, conf));
                   if (!c) return Fail(c.error());
                   conn = std::move(*c);
                   mgmt = std::make_unique<device::ClientMgmt>(*conn, conf, conf.forwardAddr);
                   conn->SetOnLost([m = mgmt.get()](const std::string& topic) { m->OnLost(topic); });
                   return {};
                 }},
                {.Name = "start to connect to server",
                 .Func = [&]() -> Status {
                   Status st = conn->Start([&](model::Connection& c) { mgmt->OnConnectInit(c); },
                                           [&](model::Connection& c) { mgmt->OnDisconnect(c); });
                   // Connected, the device's end has announced itself "connected" (retained):
                   // a stop from now on ends in order, so that "disconnect" replaces it,
                   // even while the start-up is still finishing.
                   if (st) signals.Keep();
                   return st;
                 }},
                {.Name = "connected to broker",
                 .Func = [&]() -> Status {
                   while (!conn->IsReady()) {
                     log.Infof("waiting to connect to broker...");
                     std::this_thread::sleep_for(2s);
                   }
                   return {};
                 }},
                {.Name = "start limitation worker",
                 .Func = [&]() -> Status {
                   limits.emplace(
                       conf, [c = conn.get()] { return c->LastMessageTime(); },
                       [c = conn.get(), &disconnect] { c->ForcePublish(disconnect); });
                   return {};
                 }},
            }};
  jobs.Run(JobLog{log}, /*exitIfFail=*/true);
  if (jobs.Result) return kExitStartUpFailed;

  mgmt->Run();
  signals.Wait();
  conn->ForcePublish(disconnect);

  // The connection is left as it is: its end with the process lets the broker send the
  // will as well. The sessions end first, as they publish through it.
  limits.reset();
  mgmt->Stop();
  return kExitOK;
}

}  // namespace orvel::tunvex
