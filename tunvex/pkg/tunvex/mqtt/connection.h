// Connection: the one MQTT client of a tunnel process. It connects to the broker (TLS
// from GetTLS when `certificateOverTLS`), retries the first connection every
// `retryInterval` seconds and reconnects after a loss with pauses growing up to that
// interval; after every connection it runs the mode's on-connect callback and then
// subscribes the mode's topics and the device-state topic afresh (sessions are clean).
// Incoming messages go, without waiting, into two bounded queues (a full queue drops
// the message with a warning); every publication goes through ForcePublish, one at a
// time under one lock.
//
// The queues are bounded in bytes as well as in messages, and a message larger than a
// session's largest read (util::kLargestRead) is never queued. Dropping a session's data
// would leave a hole in its byte stream, so in its place the queue gets a marker
// (Message::Lost) from which the consumer ends that session; client states and session
// ends have room of their own and are not crowded out by data.
//
//   auto conn = mqtt::Connection::New(profile, conf, {cstate, cexit_all, c2d_all}, nstate, will);
//   if (!conn) return Fail(conn.error());
//   if (auto st = (*conn)->Start(on_connect, nullptr); !st) ...   // "connection timeout"
//   (*conn)->ForcePublish({.Topic = nstate, .QOS = 1, .Retain = true, .Content = payload});
//   while (auto m = (*conn)->GetClientInComingQueue().Pop(ctx)) ...
//
// The MQTT client is the shared core (common/mqtt), with its network work on a thread of
// its own; this class is the tunnel's policy on top of it. One thread of this object
// makes the attempts and the pauses between them (the same client connects again, with
// its id, will and TLS context); a second runs the connection set-up (callbacks,
// subscriptions, waits for their acknowledgements), so that no library callback ever
// waits.
//
// Thread safety: every member may be called from any thread. Destroying the object ends
// its threads and drops the connection without a DISCONNECT (the broker then sends the
// will, as when the process dies); call Stop first for an orderly end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mqtt/client.h"
#include "common/mutex.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/model/connection.h"
#include "tunvex/pkg/tunvex/model/profile.h"
#include "tunvex/pkg/tunvex/mqtt/config.h"
#include "tunvex/pkg/tunvex/mqtt/tls.h"

namespace orvel::tunvex::mqtt {

// Start found no connection within its wait.
inline const Error ErrConnectionTimeout = Error::New("connection timeout");

class Connection : public model::Connection {
 public:
  // Run after every successful connection (on-connect) or after the loss of an
  // established one (on-disconnect), on the connection's set-up thread.
  using OnConnectInitCallback = std::function<void(model::Connection& client)>;

  // Waits of the connection, and where its lines go; tests shorten the waits and read
  // the lines, the program keeps these values.
  static constexpr size_t kDefaultQueueBytes = 16 << 20;

  struct Options {
    std::chrono::milliseconds connect_wait{60000};     // Start's bounded wait
    std::chrono::milliseconds publish_wait{5000};      // ForcePublish's wait for completion
    std::chrono::milliseconds attempt_timeout{60000};  // one attempt, dial to acknowledgement
    std::chrono::milliseconds stop_quiesce{1000};      // Stop's time to finish work in progress
    int keep_alive_sec = 30;
    // The wait for the keep-alive ping's answer and for the link to take written data:
    // past either, the connection counts as lost (common/mqtt's waits).
    std::chrono::milliseconds ping_wait{60000};
    std::chrono::milliseconds write_wait{60000};
    // Bytes each incoming queue may hold besides its count bound.
    size_t queue_bytes = kDefaultQueueBytes;
    std::optional<util::Logger> log{};  // nullopt: standard output with origin "mqtt"
  };

  // Builds the client; nothing is connected yet. Fails on TLS file problems and on the
  // root-certificate pre-check. The will is registered only when both `will_topic` and
  // `will_payload` are non-empty (QoS 0, not retained).
  [[nodiscard]] static Result<std::unique_ptr<Connection>> New(const model::CommonProfile& profile,
                                                               const Configuration& conf,
                                                               std::vector<std::string> sub_topics,
                                                               std::string will_topic, std::string will_payload,
                                                               Options opts);
  [[nodiscard]] static Result<std::unique_ptr<Connection>> New(const model::CommonProfile& profile,
                                                               const Configuration& conf,
                                                               std::vector<std::string> sub_topics,
                                                               std::string will_topic, std::string will_payload) {
    return New(profile, conf, std::move(sub_topics), std::move(will_topic), std::move(will_payload), Options{});
  }
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts connecting and waits until the first connection is made, at most the
  // connect wait; ErrConnectionTimeout otherwise (the client goes on trying). Called
  // once; the callbacks may be empty.
  [[nodiscard]] Status Start(OnConnectInitCallback on_connect, OnConnectInitCallback on_disconnect)
      ORVEL_EXCLUDES(mu_);
  // Disconnects (the broker sends no will) and ends the threads.
  [[nodiscard]] Status Stop() ORVEL_EXCLUDES(mu_);
  // Called with the topic of each session data message that had to be dropped, on the
  // network thread, before its marker is queued; must not wait. May be set at any time.
  void SetOnLost(std::function<void(const std::string& topic)> on_lost) ORVEL_EXCLUDES(on_lost_mu_) {
    MutexLock lock(on_lost_mu_);
    on_lost_ = std::move(on_lost);
  }

  bool ForcePublish(const model::Message& msg) override ORVEL_EXCLUDES(lock_);
  model::MessageQueue& GetClientInComingQueue() override { return in_queue_; }
  model::MessageQueue& GetDevicesStategQueue() override { return state_queue_; }
  bool IsConnected() const override { return connected_.load(); }
  bool IsReady() const override { return ready_.load(); }

  // When a message was last published, or received on the mode's topics.
  std::chrono::system_clock::time_point LastMessageTime() const;
  const std::string& client_id() const { return client_id_; }
  const Configuration& conf() const { return conf_; }

 private:
  struct Event {
    bool connected = false;  // else: an established connection was lost
    uint64_t generation = 0;
  };

  Connection(const model::CommonProfile& profile, const Configuration& conf, std::vector<std::string> sub_topics,
             Options opts);

  // The attempts thread: connection attempts, the connection's life, the pauses.
  void NetworkLoop(std::stop_token stop) ORVEL_EXCLUDES(mu_);
  // One attempt and, when it connects, the connection's life; true when it connected.
  bool RunAttempt(std::stop_token stop) ORVEL_EXCLUDES(mu_);
  // The set-up thread: onConnection / onDisConnection in the order of the events.
  void SetupLoop(std::stop_token stop) ORVEL_EXCLUDES(mu_);
  void OnConnection(uint64_t generation, std::stop_token stop) ORVEL_EXCLUDES(mu_);
  void OnDisConnection();
  bool SubscribeAndWait(const std::string& topic, uint64_t generation, std::stop_token stop) ORVEL_EXCLUDES(mu_);
  void EndThreads();

  // The client's callbacks, on its network thread; they never wait.
  void Wake() ORVEL_EXCLUDES(mu_);
  void OnMessage(const orvel::mqtt::Message& m) ORVEL_EXCLUDES(on_lost_mu_);
  // Queues `msg` (of `topic`) in `q`; a dropped message of a session's data leaves the
  // marker of its loss in its place.
  void Queue(model::MessageQueue& q, const std::string& topic, model::Message msg) ORVEL_EXCLUDES(on_lost_mu_);
  void OnLibraryLog(orvel::mqtt::LibraryLog level, const char* text) const;
  void MarkLost() ORVEL_EXCLUDES(mu_);
  void Touch();

  model::CommonProfile profile_;
  Configuration conf_;  // retryInterval holds its effective value
  std::vector<std::string> sub_topics_;
  std::string state_topic_;
  Options opts_;
  util::Logger log_;
  std::string client_id_;
  Result<util::HostPort> address_;
  std::unique_ptr<orvel::mqtt::Client> client_;  // ended before the state its callbacks reach

  Context ctx_;
  Context::CancelFunc cancel_;
  OnConnectInitCallback on_connect_;
  OnConnectInitCallback on_disconnect_;
  Mutex on_lost_mu_;  // held while on_lost_ runs (it never waits)
  std::function<void(const std::string& topic)> on_lost_ ORVEL_GUARDED_BY(on_lost_mu_);

  Mutex lock_;  // serialises ForcePublish
  std::atomic<bool> connected_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> last_message_ns_{0};

  model::MessageQueue state_queue_;
  model::MessageQueue in_queue_;

  // What the attempts thread tells the others. Taken inside lock_, never around it.
  Mutex mu_ ORVEL_ACQUIRED_AFTER(lock_);
  std::condition_variable_any cv_;
  bool first_connected_ ORVEL_GUARDED_BY(mu_) = false;
  uint64_t generation_ ORVEL_GUARDED_BY(mu_) = 0;  // counts established connections
  std::deque<Event> events_ ORVEL_GUARDED_BY(mu_);

  // Sessions (their topics up to the last level) whose loss is marked in a queue; the
  // network thread's alone.
  std::set<std::string, std::less<>> lost_;

  bool started_ = false;
  std::jthread setup_thread_;
  std::jthread network_thread_;  // last: ends first
};

}  // namespace orvel::tunvex::mqtt
