/*
 * Runs a node's life on its broker: it opens the connection, publishes births and deaths, and
 * passes incoming node commands to the dispatcher. Status codes enter at onConnection and host
 * states at appStateCallback; both lead to connectHandle, which runs one handling at a time on
 * worker_. lock_ orders Start, ForceBirth and those handlings, while nbirthLock_ keeps the send
 * loops off the wire during a birth. Commands go from the subscription into commands_, and
 * commandLoop runs them on a thread of its own. Stop ends ctx_ first, then publishes the death,
 * closes the connection and collects the threads.
 */
#include "remote-agent-sdk/internal/agent/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/fs.h"
#include "common/job.h"
#include "common/root.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"
#include "remote-agent-sdk/internal/agent/proto/topic.h"

namespace orvel::sdk::agent {
namespace {

using statemachine::State;

// The host's state reads online: its member "online" is true, a non-zero number, or a
// text "1", "t" or "true" in any case. Anything else, and a payload that is not a JSON
// object, reads offline.
bool HostOnline(const std::string& payload) {
  // With exceptions off, malformed text gives a discarded value, which fails the object test below
  // instead of throwing into the connection's callback.
  const auto j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  const auto it = j.find("online");
  if (it == j.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Read as double so that integers and fractions take one path: 1 and 0.5 are online, 0 and 0.0
  // offline.
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    // The unsigned char parameter matters: std::tolower is undefined for a negative char, which
    // bytes above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "1" || s == "t" || s == "true";
  }
  return false;
}

}  // namespace

Service::Service(Context ctx, In in, std::vector<command::Command> commands, std::vector<metric::Metric> metrics,
                 statemachine::StateMachine& state, std::string dataDir, std::string certName,
                 std::shared_ptr<sparkplugb::ResetRequest> resetAgent)
    : Service(std::move(ctx), std::move(in), std::move(commands), std::move(metrics), state, std::move(dataDir),
              std::move(certName), std::move(resetAgent), Options{}) {}

// Starts no thread, opens no connection and writes no file; that is left to Start. The callbacks
// built here capture this, so the service has to stay at its address.
Service::Service(Context ctx, In in, std::vector<command::Command> commands, std::vector<metric::Metric> metrics,
                 statemachine::StateMachine& state, std::string dataDir, std::string certName,
                 std::shared_ptr<sparkplugb::ResetRequest> resetAgent, Options opts)
    : in_(std::move(in)),
      opts_(std::move(opts)),
      log_(opts_.log ? *opts_.log : logging::NewWithField("origin", ServiceName)),
      state_(state),
      dataDir_(std::move(dataDir)),
      certDir_(RootPath(dataDir_) + "/certs"),
      sessionsDir_(RootPath(dataDir_) + "/remote"),
      certName_(std::move(certName)),
      resetAgent_(std::move(resetAgent)),
      externalCtx_(std::move(ctx)),
      msgQueue_(opts_.queue_capacity),
      msgQueueNonBlocking_(opts_.queue_capacity),
      commands_(opts_.queue_capacity, Overflow::kRefuse) {
  // std::move is a mere cast until the assignment runs, so m.Name still holds the key when the map
  // is indexed. Of two metrics with the same name the later one stays.
  for (metric::Metric& m : metrics) metricsMap_[m.Name] = std::move(m);
  // ctx_ is derived from the caller's context, so Stop can end the service through cancel_ without
  // touching the caller's own.
  auto [c, cancel] = Context::WithCancel(externalCtx_);
  ctx_ = c;
  cancel_ = cancel;
  conf_ = buildConfiguration();

  remoteConnects_ = std::make_unique<remoteconnect::RemoteConnects>(
      remoteconnect::Node{.BrokerHost = in_.Host,
                          .BrokerPort = in_.Port,
                          .DeviceID = in_.DeviceID,
                          .SessionsDir = sessionsDir_,
                          .CertDir = certDir_,
                          .CertName = certName_,
                          .MetricValue = [this](const std::string& name) -> std::optional<metric::Value> {
                            // The table is shared with the send path and with births, so the value
                            // is copied out while the lock is held.
                            MutexLock lock(metricLock_);
                            auto it = metricsMap_.find(name);
                            if (it == metricsMap_.end()) return std::nullopt;
                            return it->second.Value;
                          },
                          .SendMetrics = [this](std::vector<metric::Metric> m) { (void)SendMetrics(m); },
                          .SendEvent =
                              [this](const remoteconnect::SessionEvent& e) {
                                (void)SendEvent({.PrvdName = e.PrvdName,
                                                 .SrcName = e.SrcName,
                                                 .TagName = e.TagName,
                                                 .Value = e.Value,
                                                 .Ts = static_cast<std::int64_t>(e.Ts),
                                                 .Type = e.Type,
                                                 .EventSeverity = e.EventSeverity,
                                                 .EventUser = ""});
                              }},
      remoteconnect::RemoteConnects::Options{.program = "", .log = log_});

  // Commands arrive only over a connection; without one an event has nowhere to go.
  command::Ctrl ctrl{.Room = [this]() -> Status {
                       return connection_ ? connection_->CtrlRoom() : Fail(sparkplugb::ErrServiceBusy);
                     },
                     .Post = [this](int code) -> Status {
                       return connection_ ? connection_->Ctrl(code) : Fail(sparkplugb::ErrServiceBusy);
                     }};
  // Comes after remoteConnects_, whose handler goes into the command table.
  ncmd_ = std::make_unique<command::Dispatcher>(
      command::CommandTable(std::move(commands), std::move(ctrl), remoteConnects_->Handler()),
      command::Dispatcher::Node{.Connected = [this] { return connected_.load(); },
                                .FindMetric = [this](const std::string& name) -> std::optional<metric::WriteHandler> {
                                  MutexLock lock(metricLock_);
                                  auto it = metricsMap_.find(name);
                                  if (it == metricsMap_.end()) return std::nullopt;
                                  return it->second.Func;
                                },
                                .SendAnswer =
                                    [this](command::SchemaPayload p) {
                                      (void)Send(false, proto::NdataTopic(conf_.GroupID, conf_.NodeID), std::move(p),
                                                 false);
                                    },
                                // The send loops' one step, on the command's own thread:
                                // the answer is out before its reconnection starts.
                                .PublishAnswer =
                                    [this](command::SchemaPayload p) -> Status {
                                      // Goes past both queues, so the returned status tells
                                      // whether this very publication went out; Send returns
                                      // before anything is published.
                                      auto msg = std::make_shared<proto::Message>();
                                      msg->Topic = proto::NdataTopic(conf_.GroupID, conf_.NodeID);
                                      msg->Created = static_cast<std::int64_t>(proto::CurrentTimestamp());
                                      msg->Payload = std::move(p);
                                      markHistorical(*msg);
                                      MutexLock birth(nbirthLock_);
                                      waitBirthTurn();  // a waiting birth goes first
                                      return send(msg);
                                    },
                                .BrokerURL = [this] { return brokerURL(); }},
      log_);
}

// Once the last shared owner is gone, weak_from_this() has expired, so stopCommandWorker waits
// here for a running command without a limit, unless this is the command thread itself. After an
// explicit Stop this call returns at once.
Service::~Service() { (void)Stop(Context()); }

sparkplugb::Configuration Service::buildConfiguration() const {
  sparkplugb::BrokerConfiguration b;
  b.ID = 1;
  b.Server = in_.Host;
  b.Port = in_.Port;
  b.KeepAliveSec = opts_.keep_alive_sec;
  b.CertificateOverTLS = true;
  b.ClientID = in_.DeviceID;
  b.Certificate = in_.Cert;
  b.PrivateKey = in_.PrivKey;
  b.CA = in_.CA;
  b.TLSVersion = "1.2";
  b.InsecureSkipVerify = in_.VerifySkip;
  // A handshake timeout below 1 is replaced: 0 gives 10, while 1 is kept. The device ID is the
  // node ID here and the MQTT client ID above.
  return sparkplugb::Configuration{.NodeID = in_.DeviceID,
                                   .GroupID = std::string(kGroupID),
                                   .UUID = "",
                                   .PrimaryAppID = std::string(kPrimaryAppID),
                                   .HandshakeTimeout = opts_.handshake_timeout < 1 ? 10 : opts_.handshake_timeout,
                                   .RetryInterval = opts_.retry_interval,
                                   .RetryTimes = opts_.retry_times,
                                   .BrokerList = {b}};
}

// --- life ---

Status Service::Start() {
  // Held until the jobs have run, so a Stop from another thread meets either no start at all or a
  // finished one.
  MutexLock state_lock(stateMu_);
  // A service runs once: a second Start, or one after Stop, does nothing and returns success.
  if (started_ || stopped_) return {};
  started_ = true;
  // An early connection event blocks in connectHandle on this until the jobs have run, so its
  // handling does not overlap with the start.
  lock_.acquire();

  std::error_code ec;
  std::filesystem::create_directories(certDir_, ec);
  // create_directories leaves the mode to the umask, so it is set explicitly; a directory that
  // already existed gets 0755 too. A failure is logged and the start goes on.
  if (!ec) std::filesystem::permissions(certDir_, std::filesystem::perms(0755), ec);
  if (ec) log_.Error("create cert dir failed, err:{}", ec.message());
  writeDeviceFiles();

  Jobs jobs{.Jobs = {
                {.Name = "start connection service",
                 .Func =
                     [this] {
                       connection_ = std::make_unique<sparkplugb::Connection>(conf_, resetAgent_, opts_.connection);
                       // The callbacks are set before connection_->Start(), so the first status
                       // change already finds them.
                       connection_->SetOnStatusChangeCallback([this](int code) { onConnection(code); });
                       connection_->SetNDeathFunc([this] { return ndeath(); });
                       connection_->SetRenewNdeathInfoFunc([this] { return ndeathInfo(); });
                       return connection_->Start();
                     }},
                {.Name = "start output handle blocking",
                 .Func =
                     [this] {
                       blockingLoop_ = std::jthread([this] { blockingLoop(); });
                       return Status{};
                     }},
                {.Name = "start output handle non-blocking",
                 .Func =
                     [this] {
                       nonBlockingLoop_ = std::jthread([this] { nonBlockingLoop(); });
                       commandWorker_ = std::jthread([this] { commandLoop(); });
                       return Status{};
                     }},
            }};
  jobs.Run(log_, /*exitIfFail=*/true);
  lock_.release();
  return {};
}

// The broker connection gets its credentials as text from conf_; these files serve the tunnels,
// which read them from certDir_. Each file is tried on its own, so one failure does not keep the
// others from being written.
void Service::writeDeviceFiles() {
  struct File {
    std::string_view name;
    const std::string& text;
    mode_t mode;
    const char* failure;
  };
  const File files[] = {
      {RemoteAgentDeviceCertName, in_.Cert, 0644, "save certName failed, err:{}"},
      {RemoteAgentDeviceKeyName, in_.PrivKey, 0600, "save key failed, err:{}"},
      {RemoteAgentDeviceCAName, in_.CA, 0644, "save ca failed, err:{}"},
  };
  for (const File& f : files) {
    // certName_ is a bare prefix: no separator is put between it and the file name.
    const std::string path = certDir_ + "/" + certName_ + std::string(f.name);
    if (auto st = WriteFileAtomic(path, f.text, f.mode, ModeRule::kMasked); !st) {
      // The format text comes from the table at run time, so fmt cannot check it during
      // compilation; fmt::runtime is needed to pass it at all.
      log_.Log(logging::Level::kError, fmt::format(fmt::runtime(f.failure), st.error().message()));
    }
  }
}

Status Service::Stop(const Context& ctx) {
  {
    // Guards just the flag and is let go before the long work. A second Stop therefore returns at
    // once and does not wait for the first to finish.
    MutexLock state_lock(stateMu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  // From here Send drops new messages and send() refuses them. The death below still goes out
  // because ndeath() calls the connection directly, and it must come before the connection is
  // stopped.
  cancel_();
  Jobs jobs{.Jobs = {
                {.Name = "publish ndeath", .Func = [this] { return ndeath(); }},
                {.Name = "stop connection service",
                 .Func =
                     [this] {
                       if (connection_) connection_->Stop();
                       return Status{};
                     }},
            }};
  jobs.Run(log_, /*exitIfFail=*/false);
  if (blockingLoop_.joinable()) blockingLoop_.join();
  if (nonBlockingLoop_.joinable()) nonBlockingLoop_.join();
  stopCommandWorker(ctx);
  // Counts 1 if the worker had taken a command from the queue but not run it. With two more still
  // queued the log says 3. It is read after stopCommandWorker because the worker writes it.
  size_t dropped = commandsDropped_;
  while (commands_.Pop(ctx_)) ++dropped;  // the context has ended: nothing waits here
  if (dropped > 0) log_.Warn("service stopped, {} queued node command message(s) dropped", dropped);
  // The connection has ended: no handling can start after this one.
  MutexLock worker_lock(workerMu_);
  if (worker_.joinable()) worker_.join();
  return {};
}

// Leaves commandWorker_ joined or detached, never joinable, because destroying a joinable jthread
// would join it. ctx limits how long a running command is waited for.
void Service::stopCommandWorker(const Context& ctx) {
  if (!commandWorker_.joinable()) return;
  // The worker let go of the last owner: this is its own thread, ending.
  if (commandWorker_.get_id() == std::this_thread::get_id()) return commandWorker_.detach();
  // The worker may be left behind only while a shared owner exists: commandLoop then holds its own
  // reference, which keeps the service alive until the command returns. Without such an owner the
  // wait has to last to the end.
  const bool may_leave = !weak_from_this().expired();
  bool ended = true;
  {
    MutexLock lock(commandEndMu_);
    const auto worker_ended = [this]() ORVEL_REQUIRES(commandEndMu_) { return commandWorkerEnded_; };
    if (may_leave) {
      // Gives the predicate's value on return, so false means that ctx ended while the command was
      // still running.
      ended = commandEnd_.wait(commandEndMu_, ctx.Token(), worker_ended);
    } else {
      commandEnd_.wait(commandEndMu_, worker_ended);
    }
  }
  // The worker sets the flag after its last command, so this join is short.
  if (ended) return commandWorker_.join();
  log_.Warn("service stopped, a running node command is left to finish, its answer dropped");
  commandWorker_.detach();
}

Status Service::DeleteThing(bool removeCerts) {
  if (removeCerts) {
    std::error_code ec;
    // certDir_ and sessionsDir_ both lie below this root, so the session files go along with the
    // certificates.
    std::filesystem::remove_all(RootPath(dataDir_), ec);
    if (ec) log_.Error("remove {} failed, err:{}", dataDir_, ec.message());
    // A call that succeeds clears ec, so a failed removal above does not keep the empty
    // certificate directory from being put back.
    std::filesystem::create_directories(certDir_, ec);
    if (!ec) std::filesystem::permissions(certDir_, std::filesystem::perms(0755), ec);
    if (ec) log_.Error("create cert dir failed, err:{}", ec.message());
  }
  log_.Info("thing deleted");
  return {};
}

Result<metric::Metric> Service::GetMetric(const std::string& name) const {
  MutexLock lock(metricLock_);
  auto it = metricsMap_.find(name);
  if (it == metricsMap_.end()) return Fail(Errorf("metric {} not found", name));
  // A copy made under the lock; changing it leaves the cached metric as it is.
  return it->second;
}

// To be called before Start: a birth reads the handler on the worker thread without a lock.
void Service::SetMetricsHandler(MetricsHandler handler) { metricsHandler_ = std::move(handler); }

void Service::ForceBirth(std::string_view format, std::string_view) {
  // Waits for Start or a running handling to finish. No birth is sent from here; the request is
  // handed to the connection, and formats other than "sparkplugb:node" have no effect.
  lock_.acquire();
  if (format == "sparkplugb:node" && connection_) (void)connection_->Ctrl(3);
  lock_.release();
}

std::vector<std::string> Service::CommandNames() const {
  std::vector<std::string> names;
  for (const command::Command& c : ncmd_->table()) names.push_back(c.Name);
  return names;
}

// --- connection handling ---

void Service::onConnection(int code) {
  // Just shows the state: no handling is started and connected_ stays as it was.
  if (code == 2) {
    state_.SetStatus(State::kConnecting);
    return;
  }
  // With a primary application configured, a fresh connection is not yet a reason for a birth. The
  // host's state has to arrive first, and appStateCallback then decides.
  if (code == 0 && !conf_.PrimaryAppID.empty()) {
    const std::string topic = proto::StateTopic(conf_.PrimaryAppID);
    // Dropping the old subscription and subscribing again makes the broker deliver a retained
    // state message once more.
    connection_->Unsubscribe(topic);
    {
      MutexLock lock(infoMu_);
      // Cleared before Subscribe, not after: the callback may run at once, and its flag would be
      // lost. A flag left from an earlier connection would end the wait below too soon.
      appState_ = false;
    }
    connection_->Subscribe(topic, [this](const sparkplugb::Message& m) { appStateCallback(m); });
    bool arrived = false;
    {
      MutexLock lock(infoMu_);
      // False both when opts_.app_state_wait runs out and when the service is stopped during the
      // wait.
      arrived = appStateC_.wait_for(infoMu_, ctx_.Token(), opts_.app_state_wait,
                                    [this]() ORVEL_REQUIRES(infoMu_) { return appState_; });
      appState_ = false;  // taken
    }
    if (arrived) {
      log_.Debug("app host state arrived");  // the birth comes from appStateCallback
      return;
    }
    log_.Error("waiting app host state timeout");
    // Otherwise a state that comes late could still start a birth through appStateCallback after
    // this attempt was given up.
    connection_->Unsubscribe(topic);
    setErrorMessage("host app state is not exist");
    connectHandle(1);
    (void)connection_->Ctrl(1);  // a full event queue drops it
    return;
  }
  // Keeps a more exact reason set earlier, such as the offline host from appStateCallback. A birth
  // empties the text again.
  if (errorMessage().empty()) setErrorMessage("connection timeout");
  connectHandle(code);
}

void Service::appStateCallback(const sparkplugb::Message& msg) {
  log_.Info("[primary app callback], State = {}", msg.payload);
  {
    MutexLock lock(infoMu_);
    // A flag still set means that no wait has taken the previous state. This message is handled
    // below all the same.
    if (appState_) {
      log_.Warn("host app state channel fill");
    } else {
      appState_ = true;
    }
  }
  // An offline state ends the wait in onConnection too, since it waits for an answer, not for a
  // yes. The wake-up comes before connectHandle, which may block on lock_.
  appStateC_.notify_all();
  if (HostOnline(msg.payload)) {
    connectHandle(0);  // a new birth every time the host announces itself
    return;
  }
  // Set before the request to the connection, so that the handling that follows finds this reason
  // and not the general timeout text.
  setErrorMessage("host app state is offline");
  (void)connection_->Ctrl(1);
}

void Service::commandLoop() {
  const auto ended = [this] {
    {
      // The flag changes under the mutex that stopCommandWorker waits with, so the wake-up cannot
      // fall between its test and its sleep.
      MutexLock lock(commandEndMu_);
      commandWorkerEnded_ = true;
    }
    commandEnd_.notify_all();
  };
  while (true) {
    std::optional<std::string> payload = commands_.Pop(ctx_);
    // A command still queued when the service stops is left for Stop to drop.
    if (!payload) return ended();
    if (ctx_.Done()) {
      commandsDropped_ = 1;  // read by Stop once this thread has ended
      return ended();
    }
    // Keeps the service alive while its command runs, should Stop leave the command.
    std::shared_ptr<Service> self = weak_from_this().lock();
    // Commands run one after another in queue order, and a slow one holds up this thread rather
    // than the connection's callback.
    ncmd_->HandleMessage(*payload);
    if (!ctx_.Done()) continue;
    // Has to precede the reset, because it uses a mutex and a condition variable that live in the
    // service.
    ended();
    self.reset();  // may destroy this service: nothing of it is touched after
    return;
  }
}

void Service::connectHandle(int code) {
  // A birth is announced as soon as it is asked for, so that the send loops leave the
  // birth lock to it from now on; its handling takes the announcement back.
  if (code == 0) birthsWaiting_.fetch_add(1);
  // Blocks the caller until the previous handling is done, but not for the one started below.
  lock_.acquire();
  MutexLock lock(workerMu_);
  // The previous handling released the service lock as its last step.
  if (worker_.joinable()) worker_.join();
  worker_ = std::jthread([this, code] {
    connectHandleWork(code);
    // Released by the worker, not by the thread that acquired it. A mutex would not allow that, so
    // lock_ has to be of a kind that does.
    lock_.release();
  });
}

void Service::connectHandleWork(int code) {
  if (code != 0) {
    if (auto url = brokerURL()) log_.Warn("[event] Sparkplug MQTT Broker:{} disconnected.", *url);
    connected_ = false;
    if (const std::string why = errorMessage(); !why.empty()) log_.Debug("connect failure: {}", why);
    state_.SetStatus(State::kDisconnected);
  } else {
    MutexLock birth(nbirthLock_);  // announced by connectHandle
    // Taken back with the birth lock held, so no send loop can slip in ahead of this birth. If two
    // births were announced the count goes from 2 to 1, and the loops stay back for the second as
    // well.
    birthsWaiting_.fetch_sub(1);
    birthTurn_.notify_all();  // they take it once this birth has gone out
    setErrorMessage("");
    // Must be set before nbirth(), because send() refuses messages while it is false.
    connected_ = true;
    // Subscribed before the birth goes out, so a command the host sends in answer to that birth is
    // not missed.
    connection_->Subscribe(proto::NcmdTopic(conf_.GroupID, conf_.NodeID),
                           [this](const sparkplugb::Message& m) {
                             if (ctx_.Done()) return;
                             // The queue refuses when full instead of pushing out older entries,
                             // so the newest command is the one that is lost.
                             if (auto st = commands_.Push(m.payload); !st) {
                               log_.Error("node command dropped, queue {}", st.error());
                             } else {
                               log_.Debug("node command queued");
                             }
                           });
    nbirth();
    if (auto url = brokerURL()) log_.Info("[event] Sparkplug MQTT Broker:{} connected.", *url);
    state_.SetStatus(State::kConnected);
  }
  log_.Info("connectHandle completed");
}

// Bypasses send(): a death takes no sequence number and still goes out after ctx_ has ended, which
// Stop depends on.
Status Service::ndeath() {
  if (!connected_) {
    log_.Info("skip NDEATH publish, connection disconnect");
    return {};
  }
  std::string bytes;
  // Carries the number ndeathInfo() last gave out, the same one nbirth() puts into the birth, so
  // the host can match the two.
  proto::NDeathPayload(proto::CurrentTimestamp(), bdseq_.load()).SerializeToString(&bytes);
  if (auto st = connection_->Send(proto::NdeathTopic(conf_.GroupID, conf_.NodeID), bytes); !st) {
    log_.Error("NDEATH publish failed, err: {}", st.error());
    return st;
  }
  return {};
}

sparkplugb::RenewNdeathInfo Service::ndeathInfo() {
  // fetch_add returns the old value, hence the + 1: from 4 it stores 5 and bd is 5, which later
  // births and deaths then load.
  const std::uint64_t bd = bdseq_.fetch_add(1) + 1;
  return {.topic = proto::NdeathTopic(conf_.GroupID, conf_.NodeID), .payload = proto::NDeathPayload(proto::CurrentTimestamp(), bd)};
}

// Expects the caller to hold nbirthLock_, as connectHandleWork does. The birth goes straight to
// send(), since a queued one would need a send loop, and those wait for this very lock.
void Service::nbirth() {
  const std::uint64_t now = proto::CurrentTimestamp();
  nearNbirth_ = true;
  // The same instant as the payload's and the message's creation time. send() measures
  // opts_.near_birth from it, and markHistorical() treats a clock reading below it as set back.
  nbirthTime_ = static_cast<std::int64_t>(now);
  auto msg = std::make_shared<proto::Message>();
  msg->Nbirth = true;
  msg->Topic = proto::NbirthTopic(conf_.GroupID, conf_.NodeID);
  msg->Created = static_cast<std::int64_t>(now);
  msg->Payload = proto::NBirthPayload(conf_.UUID, now, bdseq_.load(), std::nullopt);
  for (auto& m : getPropertyMetrics()) *msg->Payload.add_metrics() = std::move(m);
  // A failed birth is logged and not tried again here.
  if (auto st = send(msg); !st) {
    log_.Error("{}", st.error());
  } else if (auto url = brokerURL()) {
    log_.Info("[event] Send NBIRTH to MQTT Broker:{}", *url);
  }
}

std::vector<sparkplugb::Payload_Metric> Service::getPropertyMetrics() {
  // Command metrics come first, then the cached device metrics, which the application's handler
  // refreshes if one is set.
  std::vector<sparkplugb::Payload_Metric> out = command::BirthCommandMetrics(ncmd_->table());
  for (auto& m : getDevicePropertyMetrics()) out.push_back(std::move(m));
  return out;
}

Status Service::SendCommandStatus(const command::CommandStatus& status) {
  // Uses the non-blocking queue, so a status whose publication fails is not sent again, unlike an
  // event.
  return Send(false, proto::NdataTopic(conf_.GroupID, conf_.NodeID), command::CommandStatusPayload(status), false);
}

void Service::setErrorMessage(std::string text) {
  MutexLock lock(infoMu_);
  errorMessage_ = std::move(text);
}

std::string Service::errorMessage() const {
  MutexLock lock(infoMu_);
  return errorMessage_;
}

std::optional<std::string> Service::brokerURL() const {
  // There is no connection before Start has made one; callers then leave out their log line.
  if (!connection_) return std::nullopt;
  return connection_->GetBrokerInfo();
}

}  // namespace orvel::sdk::agent
