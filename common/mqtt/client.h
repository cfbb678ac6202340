// mqtt::Client: one MQTT 3.1 or 3.1.1 client of one broker, with libmosquitto behind
// this folder; the shared core of the SDK's node connection and the tunnel's connection,
// which keep their own reconnection rules on top of it. A client never reconnects by
// itself: once an attempt has failed or a connection ended, its owner either connects
// the same client again (same id, will and TLS context) or makes a new one.
//
// Its network work runs on a thread of its own. The library's callbacks only record what
// happened and call `wake`, or hand an incoming message to `on_message`; neither may
// wait, so no library callback ever waits.
//
//   auto c = mqtt::Client::New({.host = "broker", .port = 8883, .client_id = id, .tls = ctx,
//                               .will = mqtt::Will{topic, bytes}, .wake = [&] { cv.notify_all(); },
//                               .on_message = [&](mqtt::Message m) { (void)q.Push(std::move(m)); }});
//   (*c)->Connect();                                   // returns at once
//   ... wait until (*c)->HandshakeState() != mqtt::Handshake::kPending ...
//   if (auto st = (*c)->Publish(topic, bytes, 1, false, 10s); !st) ...
//   (*c)->Disconnect(500ms);                           // DISCONNECT sent: the broker drops the will
//
// A link that dies without a word (a half-open connection) is noticed by the waits of
// the options: nothing received for the keep-alive period plus `ping_wait` (the ping
// that the keep-alive sends went unanswered), or written data that the link takes none
// of for `write_wait`, cuts the connection. libmosquitto itself gives up on a ping after
// one keep-alive period, so a longer `ping_wait` is cut short there (PingWaitInForce).
//
// Destroying a client drops its connection without a DISCONNECT, so the broker sends the
// will, as when the process dies. Thread safety: every member may be called from any
// thread; Disconnect and the destructor not from `wake` or `on_message`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/tls/client_context.h"

struct mosquitto;
struct mosquitto_message;

namespace orvel::mqtt {

// A wait for the broker's answer (publication, subscription) ran out.
inline const Error ErrNoAnswer = Error::New("no answer from the broker in time");
// The connection was cut: the keep-alive ping went unanswered.
inline const Error ErrPingTimeout = Error::New("no answer to the keep-alive ping in time");
// The connection was cut: written data found the link taking none of it.
inline const Error ErrWriteTimeout = Error::New("the link took no written data in time");
// A request made while the client is not connected.
inline const Error ErrNotConnected = Error::New("not connected");
// The connection ended before the broker answered.
inline const Error ErrConnectionLost = Error::New("connection lost before the broker answered");
// The broker answered a subscription with its failure code.
inline const Error ErrSubscriptionRefused = Error::New("subscription refused by the broker");

// A message received on a subscribed topic.
struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// The last will: sent by the broker with QoS 0, not retained, when the connection dies.
struct Will {
  std::string topic;
  std::string payload;
};

enum class Protocol { kV31, kV311 };  // fixed: the client never falls back to the other
enum class Handshake { kPending, kDone, kFailed };
enum class LibraryLog { kError, kWarning, kNotice, kInfo, kDebug };

// Whether `topic` matches the subscription `filter` ("+" and "#" wildcards).
[[nodiscard]] bool TopicMatches(const std::string& filter, const std::string& topic);

class Client {
 public:
  struct Options {
    std::string host;
    int port = 0;
    std::string client_id;
    Protocol protocol = Protocol::kV311;
    int keep_alive_sec = 60;
    // With nothing received for keep_alive_sec plus this, the connection is cut
    // (ErrPingTimeout). Zero: only the library's own check.
    std::chrono::milliseconds ping_wait{0};
    // With data to write and none of it taken by the link for this long, the
    // connection is cut (ErrWriteTimeout). Zero: no limit.
    std::chrono::milliseconds write_wait{0};
    std::string user_name;  // empty: none
    std::string password;   // empty: none
    tls::SslCtxPtr tls;     // none: plain TCP; used as it is, with none of the library's defaults
    std::optional<Will> will;
    std::function<void()> wake;                  // the handshake ended, or the connection did
    std::function<void(Message)> on_message;     // every message received, in order
    std::function<void(LibraryLog, const char*)> on_log;  // the library's own lines; none: dropped
  };

  // The wait for a keep-alive answer that is in force for `ping_wait`: the library ends a
  // connection whose ping went unanswered for one keep-alive period.
  [[nodiscard]] static std::chrono::milliseconds PingWaitInForce(int keep_alive_sec,
                                                                 std::chrono::milliseconds ping_wait);

  // Fails on what the library refuses to set (a user name or will that is not valid
  // UTF-8, a will topic with wildcards).
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts dialling and the handshake on the client's thread. Again after Ended() (or
  // Abort), a new attempt; a call while an attempt or connection runs does nothing.
  void Connect();
  // Ends the attempt or connection under way without a DISCONNECT.
  void Abort();
  Handshake HandshakeState() const { return handshake_.load(); }
  // Why the handshake failed ("network Error : Connection refused", the broker's refusal).
  Error HandshakeError() const;
  bool IsConnected() const { return connected_.load(); }
  // True once the client's thread has ended: the handshake failed or the connection ended.
  bool Ended() const { return ended_.load(); }
  // Why the connection ended, once Ended().
  Error EndError() const;
  // True once, after an established connection ended without Disconnect.
  bool TakeLost() { return lost_.exchange(false); }
  bool LostPending() const { return lost_.load(); }

  // Publishes and waits for completion at most `wait` (ErrNoAnswer then); the end of the
  // connection first fails it with ErrConnectionLost, no connection at all with an error
  // that Is ErrNotConnected. With a zero wait nothing waits: ErrNoAnswer unless the
  // answer is already in.
  [[nodiscard]] Status Publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                               std::chrono::milliseconds wait);
  // Subscribes and waits for the broker's answer at most `wait` or until `stop`
  // (ErrNoAnswer then); ErrSubscriptionRefused when the broker refuses.
  [[nodiscard]] Status Subscribe(const std::string& topic, int qos, std::chrono::milliseconds wait,
                                 std::stop_token stop = {});
  // As Subscribe; a zero wait sends the request and returns at once (ErrNoAnswer).
  [[nodiscard]] Status Unsubscribe(const std::string& topic, std::chrono::milliseconds wait);
  // Sends DISCONNECT, gives work in progress up to `quiesce` to be written, closes and
  // ends the client's thread; the client is not connected again.
  void Disconnect(std::chrono::milliseconds quiesce);

 private:
  explicit Client(Options opts);
  void NetworkLoop(std::stop_token stop);
  // Whether the waits of the options have run out on the established connection.
  std::optional<Error> LinkStalled();
  void Finish(const Error& why);
  void FlushDisconnect();
  // Waits for the answer to packet `mid`.
  Result<int> AwaitAnswer(int mid, std::chrono::milliseconds wait, std::stop_token stop);
  void Answer(int mid, int value);
  void JoinThread();

  static void OnConnectCb(struct mosquitto*, void* self, int rc);
  static void OnMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg);
  static void OnSubscribeCb(struct mosquitto*, void* self, int mid, int qos_count, const int* granted);
  static void OnUnsubscribeCb(struct mosquitto*, void* self, int mid);
  static void OnPublishCb(struct mosquitto*, void* self, int mid);
  static void OnLogCb(struct mosquitto*, void* self, int level, const char* text);

  Options opts_;
  struct mosquitto* mosq_ = nullptr;

  std::atomic<Handshake> handshake_{Handshake::kPending};
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> disconnect_requested_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> attempt_{0};  // counts Connect calls: answers belong to one attempt
  std::atomic<std::chrono::milliseconds> quiesce_{std::chrono::milliseconds(0)};
  // The network thread's own: what LinkStalled last saw of the unsent data.
  int unsent_bytes_ = 0;
  std::chrono::steady_clock::time_point unsent_since_{};

  mutable std::mutex mu_;  // guards what follows; never held while calling out
  std::condition_variable_any cv_;
  Error handshake_error_;
  Error end_error_;
  std::map<int, int> answers_;  // packet id -> granted QoS (subscriptions) or 0
  std::set<int> abandoned_;     // packet ids whose waiter gave up

  std::mutex join_mu_;  // serialises Disconnect's join
  std::jthread thread_;
};

}  // namespace orvel::mqtt
