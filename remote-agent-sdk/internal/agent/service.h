// Service: the device's Sparkplug B edge node. The facade makes one after every
// successful registration and starts it; to start over it stops it and makes a new one
// (a stopped service is never started again). The service
//   - writes the device credentials into "<dataDir>/certs" ("device.crt", "device.key",
//     "device_ca.crt", each name led by the certificate-name prefix);
//   - runs the MQTT connection (one broker, group "VRK_0.1", node id = the device id) and
//     the two send loops;
//   - after each connect waits (3 s) for the primary host "VRKHostApplication" to read
//     online on "spBv1.0/STATE/VRKHostApplication", then subscribes to its command topic
//     "spBv1.0/VRK_0.1/NCMD/<node>" and publishes the node birth (seq 0, "bdSeq" as in
//     the will of that connection, the command metrics, then the metric cache); a host
//     that reads offline or never answers sends the connection to the next broker
//     (with one broker: a reset request and a new registration);
//   - publishes the node death before it closes a connection itself;
//   - mirrors the connection into the agent's states "connecting", "connected" (after a
//     birth) and "disconnected".
//
// Outgoing data: `SendMetrics` (non-blocking queue: a message that cannot be sent is
// dropped) and `SendEvent` (blocking queue: retried every 10 s, in order, until it goes
// out), both bounded at 500 messages, the oldest dropped first. Every message gets the
// next sequence number (0..255) when it is published; within 60 s of a birth a data
// message without metrics is refused.
//
//   agent::Service svc(ctx, {.DeviceID = id, .Host = host, .Port = 8883, .Cert = crt,
//                            .PrivKey = key, .CA = ca}, commands, metrics, state,
//                      "/etc/remoteagent", "", reset);
//   (void)svc.Start();
//   (void)svc.SendMetrics({{.Name = "system/cpuUsage", .Type = "float", .Value = 12.5f}});
//   (void)svc.SendEvent({.PrvdName = "system", .SrcName = "cpu", .TagName = "t", .Ts = us});
//   (void)svc.Stop(ctx);                 // death published, connection closed
//
// Node commands: the node subscribes to its command topic at each connect and queues every
// message for one command worker, which hands them in arrival order to its dispatcher
// (command/ncmd.h), so a long command holds back only the commands after it, never the
// host's state or the connection's own handling. Stop drops what is still queued. Once the node has published its birth, each
// request is a metric write, one of the application's commands (in registration order),
// or a built-in: "Node Control/Next Server" and "Node Control/Rebirth" post connection
// events 2 and 3, "Node Control/Remote Connect" opens or closes a tunnel session
// (remoteconnect/remote_connect.h, tunnels below "<dataDir>/remote"). Answers go out on
// the data topic through the non-blocking queue. Destroying the service kills the
// tunnels of its sessions.
//
// Locks, in the order they are taken: the service lock (Start, ForceBirth and each
// connection handling, one after another), the birth lock (a birth, and the send loops
// around each send), the send lock (the common send path, so sequence numbers follow the
// order of publication); the metric lock is innermost. Nothing sleeps or waits for a
// pause while holding the birth or the send lock: the event retry pauses with both
// released, and a birth waiting for the birth lock goes before the next send of either
// loop, so a short outage's queued events never hold a birth back for more than the send
// in progress.
//
// Thread safety: SetMetricsHandler before Start; every other member may be called from
// any thread. The destructor stops a service that still runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "remote-agent-sdk/internal/agent/command/command.h"
#include "remote-agent-sdk/internal/agent/command/ncmd.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/connection.h"
#include "remote-agent-sdk/internal/agent/proto/message.h"
#include "remote-agent-sdk/internal/agent/remoteconnect/remote_connect.h"
#include "remote-agent-sdk/internal/logging/logging.h"
#include "remote-agent-sdk/internal/queue/v2/queue.h"
#include "remote-agent-sdk/metric/event.h"
#include "remote-agent-sdk/metric/metric.h"
#include "remote-agent-sdk/statemachine/statemachine.h"

namespace orvel::sdk::agent {

// The "origin" of the service's lines in the SDK log.
inline constexpr std::string_view ServiceName = "vrkg2";
inline constexpr std::string_view RemoteAgentDir = "/etc/remoteagent";
// The device files in "<dataDir>/certs", each name led by the certificate-name prefix;
// the tunnels of remote sessions read the same files.
inline constexpr std::string_view RemoteAgentDeviceCertName = remoteconnect::kDeviceCertName;
inline constexpr std::string_view RemoteAgentDeviceKeyName = remoteconnect::kDeviceKeyName;
inline constexpr std::string_view RemoteAgentDeviceCAName = remoteconnect::kDeviceCAName;

// The node's Sparkplug B group; a session's tunnel announces itself in the same group.
inline constexpr std::string_view kGroupID = remoteconnect::kTunnelGroup;
inline constexpr std::string_view kPrimaryAppID = "VRKHostApplication";
inline constexpr std::string_view kEventsMetric = "telemetry/events";

// The start values the facade hands over after registration.
struct In {
  std::string DeviceID{};  // the node id: the device certificate's common name
  std::string Host{};      // the broker
  int Port = 0;
  std::string Cert{};     // the device certificate, PEM
  std::string PrivKey{};  // its key, PEM
  std::string CA{};       // the broker's CA, PEM
  bool VerifySkip = false;
};

// The current values of the metrics to announce at a birth.
using MetricsHandler = std::function<std::vector<metric::Metric>()>;

// The waits of the node in their production values; tests shorten them.
struct ServiceOptions {
  // Connection settings, in the connection's seconds (connection.second).
  int handshake_timeout = 10;
  int retry_interval = 60;
  int retry_times = 3;
  int keep_alive_sec = 60;  // the MQTT keep-alive (the connection takes 5 at least)
  sparkplugb::Connection::Options connection{};
  std::chrono::milliseconds app_state_wait{std::chrono::seconds(3)};
  std::chrono::milliseconds near_birth{std::chrono::seconds(60)};
  std::chrono::milliseconds blocking_retry{std::chrono::seconds(10)};
  std::chrono::milliseconds publish_failure_pause{std::chrono::milliseconds(100)};
  size_t queue_capacity = 500;
  std::optional<logging::Logger> log{};  // nullopt: the SDK log, origin "vrkg2"
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Options = ServiceOptions;

  // `commands` are the application's (command::AppCommand), in registration order; the
  // built-ins follow them.
  // `metrics` fill the metric cache (a later one of the same name wins). `dataDir` is
  // the SDK's data directory as the device knows it (resolved below ORVEL_ROOT).
  Service(Context ctx, In in, std::vector<command::Command> commands, std::vector<metric::Metric> metrics,
          statemachine::StateMachine& state, std::string dataDir, std::string certName,
          std::shared_ptr<sparkplugb::ResetRequest> resetAgent);
  Service(Context ctx, In in, std::vector<command::Command> commands, std::vector<metric::Metric> metrics,
          statemachine::StateMachine& state, std::string dataDir, std::string certName,
          std::shared_ptr<sparkplugb::ResetRequest> resetAgent, Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Writes the device files (failures only logged), starts the connection and the two
  // send loops. Always succeeds; once only.
  [[nodiscard]] Status Start();
  // Ends the send loops and the command worker (queued messages and commands are dropped,
  // never run), publishes the node death while connected and stops the connection: the
  // state ends "disconnected". Waits for a command that is running until `ctx` ends;
  // past that, a service owned through a shared_ptr leaves the command to finish on its
  // own (the command keeps the service alive, its late answer is dropped). A service
  // owned otherwise always waits. Always succeeds.
  Status Stop(const Context& ctx);
  // With `removeCerts`, deletes the data directory and makes its "certs" again (0755).
  Status DeleteThing(bool removeCerts);

  // A copy of the cached metric; "metric <name> not found" otherwise.
  [[nodiscard]] Result<metric::Metric> GetMetric(const std::string& name) const;
  void SetMetricsHandler(MetricsHandler handler);
  std::string_view GetName() const { return ServiceName; }
  std::string_view GetStatus() const { return state_.GetStatus(); }
  // For "sparkplugb:node": reconnect to the same broker, hence a new birth.
  void ForceBirth(std::string_view format, std::string_view topic);

  // Queues `payload` for `topic`: on the blocking queue (retried until sent) or the
  // non-blocking one (dropped when it cannot be sent). Dropped silently once stopped.
  Status Send(bool nbirth, std::string topic, sparkplugb::Payload payload, bool isBlocking);
  // One data message with these metrics (non-blocking queue); the cache takes the new
  // values of the metrics it holds.
  Status SendMetrics(const std::vector<metric::Metric>& metrics);
  // One data message with the metric "telemetry/events" (blocking queue).
  Status SendEvent(const metric::Event& event);
  // A command's answer on the data topic (non-blocking queue).
  Status SendCommandStatus(const command::CommandStatus& status);

  const sparkplugb::Configuration& conf() const { return conf_; }
  const std::string& RemoteAgentCertDir() const { return certDir_; }
  const std::string& RemoteSessionsDir() const { return sessionsDir_; }
  // The names of the command table, in the order a birth lists them.
  std::vector<std::string> CommandNames() const;

 private:
  using MessagePtr = std::shared_ptr<proto::Message>;

  void writeDeviceFiles();
  sparkplugb::Configuration buildConfiguration() const;

  // Connection callbacks.
  void onConnection(int code);
  void appStateCallback(const sparkplugb::Message& msg);
  Status ndeath();
  sparkplugb::RenewNdeathInfo ndeathInfo();

  // Serialises connection handlings: waits for the previous one, then runs this one on
  // a thread of its own that holds the service lock until it ends.
  void connectHandle(int code);
  void connectHandleWork(int code);
  void nbirth() ORVEL_REQUIRES(nbirthLock_);
  std::vector<sparkplugb::Payload_Metric> getPropertyMetrics();
  std::vector<sparkplugb::Payload_Metric> getDevicePropertyMetrics();

  // The common send path: near-birth rules, sequence number, time, publication. Called
  // with the birth lock held; `publishFailed` tells the caller to pause (once it has let
  // the lock go) before its next try.
  [[nodiscard]] Status send(const MessagePtr& msg, bool* publishFailed = nullptr) ORVEL_REQUIRES(nbirthLock_);
  // With the birth lock held for one send of a loop: waits (letting it go meanwhile)
  // until no birth waits for it.
  void waitBirthTurn() ORVEL_REQUIRES(nbirthLock_);
  void markHistorical(proto::Message& msg) const;
  void blockingLoop();
  void nonBlockingLoop();
  void commandLoop();
  // Waits for the command worker until `ctx` ends, then leaves it (see Stop).
  void stopCommandWorker(const Context& ctx);

  void setErrorMessage(std::string text);
  std::string errorMessage() const;
  // The broker's URL for the event lines; nullopt without a client.
  std::optional<std::string> brokerURL() const;

  In in_;
  Options opts_;
  logging::Logger log_;
  statemachine::StateMachine& state_;
  std::string dataDir_;  // as the device knows it
  std::string certDir_;
  std::string sessionsDir_;
  std::string certName_;
  std::shared_ptr<sparkplugb::ResetRequest> resetAgent_;
  sparkplugb::Configuration conf_;
  MetricsHandler metricsHandler_;

  Context externalCtx_;
  Context ctx_;
  Context::CancelFunc cancel_;

  // Lock order: lock_, then nbirthLock_, then sendLock_, then metricLock_ (innermost);
  // infoMu_, stateMu_ and workerMu_ are each held alone.
  std::binary_semaphore lock_{1};  // the service lock: released by the thread of a handling
  Mutex nbirthLock_;
  Mutex sendLock_ ORVEL_ACQUIRED_AFTER(nbirthLock_);
  mutable Mutex metricLock_ ORVEL_ACQUIRED_AFTER(sendLock_);
  // Births waiting for nbirthLock_: the send loops leave it to them (birthTurn_ waits on
  // nbirthLock_).
  std::atomic<int> birthsWaiting_{0};
  std::condition_variable_any birthTurn_;

  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> bdseq_{0};
  proto::Sequence seq_ ORVEL_GUARDED_BY(sendLock_);
  std::atomic<bool> nearNbirth_{false};
  std::atomic<std::int64_t> nbirthTime_{0};  // milliseconds since the epoch

  mutable Mutex infoMu_;
  std::condition_variable_any appStateC_;
  bool appState_ ORVEL_GUARDED_BY(infoMu_) = false;  // the host's state arrived (a channel with room for one)
  std::string errorMessage_ ORVEL_GUARDED_BY(infoMu_);

  std::map<std::string, metric::Metric> metricsMap_ ORVEL_GUARDED_BY(metricLock_);

  queue::v2::Queue<MessagePtr> msgQueue_;
  queue::v2::Queue<MessagePtr> msgQueueNonBlocking_;

  // After the queues and the metric cache: closing the sessions at destruction still
  // reads the cache and sends events and the session list.
  std::unique_ptr<remoteconnect::RemoteConnects> remoteConnects_;
  // The command table (the application's commands, then the built-ins) and its
  // dispatch; fixed once made.
  std::unique_ptr<command::Dispatcher> ncmd_;

  std::unique_ptr<sparkplugb::Connection> connection_;
  Mutex stateMu_;
  bool started_ ORVEL_GUARDED_BY(stateMu_) = false;
  bool stopped_ ORVEL_GUARDED_BY(stateMu_) = false;

  Mutex workerMu_;
  std::jthread worker_ ORVEL_GUARDED_BY(workerMu_);  // the latest connection handling
  std::jthread blockingLoop_;
  std::jthread nonBlockingLoop_;
  // Command messages as they arrive, for the command worker.
  BoundedQueue<std::string> commands_;
  size_t commandsDropped_ = 0;  // taken off commands_ after Stop began; written by the worker only
  Mutex commandEndMu_;
  std::condition_variable_any commandEnd_;
  bool commandWorkerEnded_ ORVEL_GUARDED_BY(commandEndMu_) = false;
  std::jthread commandWorker_;
};

}  // namespace orvel::sdk::agent
