// MqttClient: one MQTT 3.1.1 client for one connection to one broker, with libmosquitto
// behind this file. It never reconnects: once its connection has failed or ended it is
// spent, and the owner makes a new one. Its network work runs on a thread of its own;
// the library's callbacks only record what happened and call `wake`, so no library
// callback ever waits. Incoming messages go to `deliver` together with the handlers of
// the subscriptions they match.
//
//   auto c = MqttClient::New({.host = "broker", .port = 8883, .client_id = id, ...});
//   (*c)->Connect();                               // returns at once
//   ... wait for (*c)->Handshake() != kPending ...
//   if (auto st = (*c)->Publish(topic, bytes, 1, 10s); !st) ...
//   (*c)->Disconnect(500ms);                      // DISCONNECT sent: the broker drops the will
//
// Destroying a client drops its connection without a DISCONNECT, so the broker sends
// the will. Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/error.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/tls.h"

struct mosquitto;
struct mosquitto_message;

namespace orvel::sdk::sparkplugb {

inline const Error ErrPublishTimeout = Error::New("publish message timeout");
inline const Error ErrConnectionLost = Error::New("connection lost before Publish completed");

// A message received on a subscribed topic.
struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};
using MessageHandler = std::function<void(const Message&)>;

class MqttClient {
 public:
  struct Will {
    std::string topic;
    std::string payload;
  };
  struct Options {
    std::string host;
    int port = 0;
    std::string client_id;
    int keep_alive_sec = 60;
    std::string user_name;
    std::string password;
    SslCtxPtr tls;  // none: plain TCP
    std::optional<Will> will;  // sent by the broker with QoS 0, not retained
    std::function<void()> wake;  // something changed (handshake, loss)
    std::function<void(MessageHandler, Message)> deliver;
  };

  enum class Handshake { kPending, kDone, kFailed };

  [[nodiscard]] static Result<std::unique_ptr<MqttClient>> New(Options opts);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts dialling and the handshake on the client's thread; once only.
  void Connect();
  Handshake HandshakeState() const { return handshake_.load(); }
  // Why the handshake failed.
  Error HandshakeError() const;
  bool IsConnected() const { return connected_.load(); }
  // True once, after an established connection ended without Disconnect.
  bool TakeLost() { return lost_.exchange(false); }
  bool LostPending() const { return lost_.load(); }

  // Publishes (not retained) and waits for completion at most `wait`: ErrPublishTimeout
  // then. A connection that ends first fails the publication.
  [[nodiscard]] Status Publish(const std::string& topic, std::string_view payload, int qos,
                               std::chrono::milliseconds wait);
  // Subscribes `handler` at QoS 1 and waits for the broker's answer at most `wait`;
  // nullopt in the error after a time-out.
  [[nodiscard]] std::optional<Error> Subscribe(const std::string& topic, MessageHandler handler,
                                               std::chrono::milliseconds wait, bool* timed_out);
  [[nodiscard]] std::optional<Error> Unsubscribe(const std::string& topic, std::chrono::milliseconds wait,
                                                 bool* timed_out);
  // Sends DISCONNECT, gives work in progress up to `quiesce`, closes and ends the thread.
  void Disconnect(std::chrono::milliseconds quiesce);

 private:
  explicit MqttClient(Options opts);
  void NetworkLoop(std::stop_token stop);
  void Finish(const std::optional<Error>& why);
  void FlushDisconnect();
  // Waits for the answer to packet `mid`; nullopt after `wait` or when the connection ends.
  std::optional<int> AwaitAnswer(int mid, std::chrono::milliseconds wait, bool* ended);

  static void OnConnectCb(struct mosquitto*, void* self, int rc);
  static void OnDisconnectCb(struct mosquitto*, void* self, int rc);
  static void OnMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg);
  static void OnSubscribeCb(struct mosquitto*, void* self, int mid, int qos_count, const int* granted);
  static void OnUnsubscribeCb(struct mosquitto*, void* self, int mid);
  static void OnPublishCb(struct mosquitto*, void* self, int mid);
  void Answer(int mid, int value);

  Options opts_;
  struct mosquitto* mosq_ = nullptr;

  std::atomic<Handshake> handshake_{Handshake::kPending};
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> disconnect_requested_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::chrono::milliseconds> quiesce_{std::chrono::milliseconds(0)};

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  Error handshake_error_;
  std::map<int, int> answers_;  // packet id -> granted QoS (subscriptions) or 0
  std::set<int> abandoned_;     // packet ids whose waiter gave up
  std::map<std::string, MessageHandler> handlers_;

  std::mutex join_mu_;  // serialises Disconnect's join
  std::jthread thread_;
};

}  // namespace orvel::sdk::sparkplugb
