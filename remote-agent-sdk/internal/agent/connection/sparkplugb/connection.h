// Connection: the edge node's one MQTT connection, kept up with one broker out of an
// ordered broker list. A handler thread connects, waits for the handshake and reconnects
// on its own schedule (the MQTT client's own reconnection is off): a failed or lost
// connection is tried again every `RetryInterval` seconds, `RetryTimes` further tries on
// one broker, then the next broker; past the last one it posts a reset request so that
// the facade registers again, and ends. The node service steers it with event codes:
//
//   1  node death, disconnect, the next broker after `RetryInterval` seconds
//   2  node death, disconnect, the next broker at once
//   3  node death, disconnect, the same broker again at once (no retry counted)
//
//   sparkplugb::Connection conn(cfg, reset);
//   conn.SetRenewNdeathInfoFunc([&] { return RenewNdeathInfo{topic, NDeathPayload(...)}; });
//   conn.SetNDeathFunc([&]() -> Status { return conn.Send(death_topic, death_bytes); });
//   conn.SetOnStatusChangeCallback([&](int code) { ... });   // 0 connected, 1 down, 2 connecting
//   (void)conn.Start();
//   if (auto st = conn.Send(topic, bytes); !st) ...           // "current broker state is disconnect"
//   conn.Stop();
//
// The MQTT client is the shared core (common/mqtt); this class is the SDK's policy on top
// of it: one-shot connects, the retry count and the broker rotation. A link that dies
// without a word counts as lost once the keep-alive ping has gone unanswered for 10 s, or
// written data has waited a handshake time-out for the link to take any of it. Status codes reach
// the callback on the handler thread (or Stop's), never on the MQTT client's; message
// handlers run one at a time, in order of arrival, on a delivery thread of the
// connection.
//
// Thread safety: the Set... functions and Start are called before the connection is
// shared; every other member may be called from any thread. Stop must not be called
// from a message handler or a status callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mqtt/client.h"
#include "common/mutex.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/tls.h"
#include "remote-agent-sdk/internal/logging/logging.h"

namespace orvel::sdk::sparkplugb {

inline const Error errBrokerAtLast = Error::New("at last broker");
inline const Error ErrPublishTimeout = Error::New("publish message timeout");
inline const Error ErrConnectionLost = Error::New("connection lost before Publish completed");
inline const Error ErrBrokerDisconnected = Error::New("current broker state is disconnect");
inline const Error ErrServiceBusy = Error::New("service busy");

// Status words and the code each hands to the status callback.
inline constexpr std::string_view kStatusConnecting = "connecting";          // 2
inline constexpr std::string_view kStatusConnected = "connected";            // 0
inline constexpr std::string_view kStatusConnectFailure = "connectFailure";  // 1
inline constexpr std::string_view kStatusDisconnect = "disconnect";          // 1

// A message received on a subscribed topic, and the handler of a subscription.
using Message = mqtt::Message;
using MessageHandler = std::function<void(const Message&)>;

struct BrokerRuntime {
  int64_t ID = 0;  // unique, not 0: 0 means no broker chosen
  std::string Status;
  std::string LastConnectedTime;
};

struct BrokerConfiguration : BrokerRuntime {
  std::string Server;
  int Port = 0;
  int KeepAliveSec = 0;
  bool CertificateOverTLS = false;
  std::string ClientID;  // empty: a fresh random UUID for every new client
  std::string UserName;
  std::string Password;
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PEM
  std::string CA;           // PEM
  std::string TLSVersion;   // "1.0", "1.1", "1.3"; anything else: 1.2
  bool InsecureSkipVerify = false;
  std::optional<int> Qos;  // publications' QoS; unset: 1
};

struct Configuration {
  std::string NodeID;
  std::string GroupID;
  std::string UUID;
  std::string PrimaryAppID;
  int HandshakeTimeout = 0;  // the number of one-second waits for the connect handshake
  int RetryInterval = 0;     // seconds: the period of the handler's timer
  int RetryTimes = 0;        // further tries on one broker before the next
  std::vector<BrokerConfiguration> BrokerList;
};

// The facade's reset request: holds at most one pending request.
class ResetRequest {
 public:
  // Posts a request; false when one is already pending.
  bool Post();
  // Takes the pending request, waiting until one comes or `ctx` ends (false then).
  bool Wait(const Context& ctx);
  bool Pending() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ ORVEL_GUARDED_BY(mu_) = false;
};

struct RenewNdeathInfo {
  std::string topic;
  Payload payload;
};
using RenewNdeathInfoFunc = std::function<RenewNdeathInfo()>;
using NDeathFunc = std::function<Status()>;
using OnStatusChangeFunc = std::function<void(int code)>;

class Connection {
 public:
  // The Part's waits in their units; tests shorten them, the SDK keeps these.
  struct Options {
    std::chrono::milliseconds second{1000};        // one second of RetryInterval and HandshakeTimeout
    std::chrono::milliseconds init_retry_pause{1000};  // after a client that could not be made
    std::chrono::milliseconds publish_wait{10000};
    // The wait for the keep-alive ping's answer; past it the connection counts as lost.
    std::chrono::milliseconds ping_wait{10000};
    std::chrono::milliseconds stop_quiesce{1000};
    std::chrono::milliseconds event_quiesce{500};
    size_t delivery_queue = 1000;  // messages waiting for their handlers; more are dropped
    std::optional<logging::Logger> log{};  // nullopt: the SDK log with origin "sparkplugb"
  };

  Connection(Configuration cfg, std::shared_ptr<ResetRequest> reset);
  Connection(Configuration cfg, std::shared_ptr<ResetRequest> reset, Options opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetNDeathFunc(NDeathFunc f) { ndeathFunc_ = std::move(f); }
  void SetRenewNdeathInfoFunc(RenewNdeathInfoFunc f) { renewNdeathFunc_ = std::move(f); }
  void SetOnStatusChangeCallback(OnStatusChangeFunc f) { userOnstatus_ = std::move(f); }

  [[nodiscard]] Status Start() ORVEL_EXCLUDES(shared_->mu);
  void Stop() ORVEL_EXCLUDES(shared_->mu);

  // Publishes `payload` on `topic` (not retained) and waits for completion at most 10 s.
  [[nodiscard]] Status Send(const std::string& topic, std::string_view payload) ORVEL_EXCLUDES(shared_->mu);
  // Subscribes at QoS 1; failures are logged.
  void Subscribe(const std::string& topic, MessageHandler handler) ORVEL_EXCLUDES(shared_->mu);
  void Unsubscribe(const std::string& topic) ORVEL_EXCLUDES(shared_->mu);
  // Posts an event code without waiting; ErrServiceBusy when 5 are already waiting.
  [[nodiscard]] Status Ctrl(int code) ORVEL_EXCLUDES(shared_->mu);
  // Whether Ctrl would take an event now (ErrServiceBusy when not); posts nothing.
  [[nodiscard]] Status CtrlRoom() const ORVEL_EXCLUDES(shared_->mu);

  // "ssl://host:port" or "tcp://host:port" of the current client; nullopt without one.
  std::optional<std::string> GetBrokerInfo() const ORVEL_EXCLUDES(shared_->mu);
  // The current broker's ID (not its position); 0 before the first choice.
  int64_t GetCurrentBrokerIdx() const;
  std::string status() const ORVEL_EXCLUDES(shared_->mu);
  // A copy of the broker list with its runtime fields.
  std::vector<BrokerConfiguration> Brokers() const ORVEL_EXCLUDES(shared_->mu);

 private:
  // What the MQTT clients' threads reach, and may reach after the connection has gone:
  // the lock, the wake-up, the handlers, the deliveries.
  struct Shared {
    explicit Shared(size_t cap, logging::Logger l) : deliveries(cap, Overflow::kRefuse), log(std::move(l)) {}

    void Wake() ORVEL_EXCLUDES(mu);
    // On the MQTT client's thread: queues the message for each subscription it matches,
    // never waiting.
    void Receive(const Message& m) ORVEL_EXCLUDES(mu);

    Mutex mu;
    std::condition_variable_any cv;  // the handler thread's wake-up
    std::map<std::string, MessageHandler> handlers ORVEL_GUARDED_BY(mu);  // the current client's subscriptions
    BoundedQueue<std::pair<MessageHandler, Message>> deliveries;
    const logging::Logger log;
  };
  static constexpr size_t kPastLast = static_cast<size_t>(-1);

  void Handle() ORVEL_EXCLUDES(shared_->mu);
  void Deliver(const Context& ctx);
  // Creates the next client for `code` (mqttNew); errBrokerAtLast past the last broker.
  [[nodiscard]] Status MqttNew(int code) ORVEL_EXCLUDES(shared_->mu);
  size_t NextBroker(int code);
  void Connect(const std::shared_ptr<mqtt::Client>& client) ORVEL_EXCLUDES(shared_->mu);
  // Waits out one period of the timer, handling events and lost connections; the next
  // request code, or nullopt when the context ended.
  std::optional<int> WaitPeriod(const std::shared_ptr<mqtt::Client>& client, int code) ORVEL_EXCLUDES(shared_->mu);
  void SetStatus(std::string_view word, bool notify) ORVEL_EXCLUDES(shared_->mu);
  void DisconnectClient(std::chrono::milliseconds quiesce) ORVEL_EXCLUDES(shared_->mu);
  std::shared_ptr<mqtt::Client> CurrentClient() const ORVEL_EXCLUDES(shared_->mu);
  std::chrono::milliseconds handshakeTimeout() const { return opts_.second * cfg_.HandshakeTimeout; }

  // Its brokers' runtime fields are guarded by shared_->mu; the rest is set before Start.
  Configuration cfg_;
  std::shared_ptr<ResetRequest> resetAgent_;
  Options opts_;
  logging::Logger log_;
  std::shared_ptr<Shared> shared_;

  RenewNdeathInfoFunc renewNdeathFunc_;
  NDeathFunc ndeathFunc_;
  OnStatusChangeFunc userOnstatus_;

  std::string status_ ORVEL_GUARDED_BY(shared_->mu){kStatusDisconnect};
  std::shared_ptr<mqtt::Client> mqttClient_ ORVEL_GUARDED_BY(shared_->mu);
  std::string broker_url_ ORVEL_GUARDED_BY(shared_->mu);
  std::deque<int> nextEvents_ ORVEL_GUARDED_BY(shared_->mu);
  bool events_open_ ORVEL_GUARDED_BY(shared_->mu) = false;
  int qos_ ORVEL_GUARDED_BY(shared_->mu) = 1;
  std::string LastConnectTime_ ORVEL_GUARDED_BY(shared_->mu);

  // The handler thread's own.
  std::atomic<int64_t> brokerID_{0};
  int retryCount_ = 0;

  const std::string connectionID_ = "sparkplug-1";
  bool started_ = false;
  Context ctx_;
  Context::CancelFunc cancel_;
  Context::CancelFunc end_delivery_;
  std::jthread delivery_;
  std::jthread handler_;
};

}  // namespace orvel::sdk::sparkplugb
