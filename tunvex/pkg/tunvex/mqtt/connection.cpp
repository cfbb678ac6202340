#include "tunvex/pkg/tunvex/mqtt/connection.h"


#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "common/text_forms.h"
#include "common/uuid.h"
#include "tunvex/internal/queue/queue.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::mqtt {
namespace {

using namespace std::chrono_literals;

// The set-up waits for each acknowledgement until it comes or the connection ends.
constexpr std::chrono::hours kUntilAnswered(24 * 365);

// The largest control message (client state, session end) that may take the room kept
// for them when the ordinary room is full.
constexpr size_t kControlBytes = 4096;
// Sessions remembered as marked lost, so that a run of drops queues one marker.
constexpr size_t kLostSessionsKept = 1024;

std::chrono::milliseconds MillisOf(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

}  // namespace

Connection::Connection(const model::CommonProfile& profile, const Configuration& conf,
                       std::vector<std::string> sub_topics, Options opts)
    : profile_(profile),
      conf_(conf),
      sub_topics_(std::move(sub_topics)),
      state_topic_(model::NStateTopic(profile)),
      opts_(opts),
      log_(opts.log ? *opts.log : util::LogNew(util::kDebug).WithField("origin", "mqtt")),
      address_(util::SplitHostPort(conf.server)),
      state_queue_(100, opts.queue_bytes),
      in_queue_(1000, opts.queue_bytes) {
  conf_.retryInterval = EffectiveRetryInterval(conf.retryInterval);
}

Result<std::unique_ptr<Connection>> Connection::New(const model::CommonProfile& profile, const Configuration& conf,
                                                    std::vector<std::string> sub_topics, std::string will_topic,
                                                    std::string will_payload, Options opts) {
  std::unique_ptr<Connection> c(new Connection(profile, conf, std::move(sub_topics), opts));
  c->client_id_ = conf.clientID.empty() ? NewUUID() : conf.clientID;
  c->log_.Infof("client ID: {}", c->client_id_);

  orvel::mqtt::Client::Options o;
  if (c->address_) {
    o.host = c->address_->host;
    o.port = c->address_->port;
  }
  o.client_id = c->client_id_;
  if (conf.certificateOverTLS) {
    auto ctx = GetTLS(conf, c->log_);
    if (!ctx) return Fail(ctx.error());
    o.tls = std::move(*ctx);
  }
  const bool v311 = conf.protocolVersion == "3.1.1";
  o.protocol = v311 ? orvel::mqtt::Protocol::kV311 : orvel::mqtt::Protocol::kV31;
  o.keep_alive_sec = c->opts_.keep_alive_sec;
  o.ping_wait = c->opts_.ping_wait;
  o.write_wait = c->opts_.write_wait;
  o.user_name = conf.userName;
  o.password = conf.password;
  const bool will = !will_topic.empty() && !will_payload.empty();
  if (will) o.will = orvel::mqtt::Will{.topic = will_topic, .payload = std::move(will_payload)};
  const std::string retry = DurationText(std::chrono::seconds(c->conf_.retryInterval));
  c->log_.Debugf(
      "mqtt client options: {{Servers:[{}://{}] ClientID:{} ProtocolVersion:{} Username:{} CleanSession:true "
      "KeepAlive:{} PingTimeout:{} ConnectTimeout:{} WriteTimeout:{} ConnectRetry:true ConnectRetryInterval:{} "
      "AutoReconnect:true MaxReconnectInterval:{} WillEnabled:{} WillTopic:{} WillQos:0 WillRetained:false TLS:{}}}",
      conf.certificateOverTLS ? "ssl" : "tcp", conf.server, c->client_id_, v311 ? 4 : 3, conf.userName,
      c->opts_.keep_alive_sec,
      // What is in force: the client's own keep-alive check caps the wait for the answer.
      DurationText(orvel::mqtt::Client::PingWaitInForce(c->opts_.keep_alive_sec, c->opts_.ping_wait)),
      DurationText(c->opts_.attempt_timeout), DurationText(c->opts_.write_wait), retry, retry, will,
      will ? will_topic : "", conf.certificateOverTLS);

  Connection* self = c.get();
  o.wake = [self] { self->Wake(); };
  o.on_message = [self](orvel::mqtt::Message m) { self->OnMessage(m); };
  if (conf.mqttDebugEnable) o.on_log = [self](orvel::mqtt::LibraryLog l, const char* text) { self->OnLibraryLog(l, text); };
  auto client = orvel::mqtt::Client::New(std::move(o));
  if (!client) return Fail(client.error());
  c->client_ = std::move(*client);
  return c;
}

Connection::~Connection() {
  EndThreads();
  client_.reset();  // without DISCONNECT: the broker sends the will
}

Status Connection::Start(OnConnectInitCallback on_connect, OnConnectInitCallback on_disconnect) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
  on_connect_ = std::move(on_connect);
  on_disconnect_ = std::move(on_disconnect);
  log_.Debugf("start connecting");
  if (!started_) {
    started_ = true;
    setup_thread_ = std::jthread([this](std::stop_token st) { SetupLoop(st); });
    network_thread_ = std::jthread([this](std::stop_token st) { NetworkLoop(st); });
  }
  bool done = false;
  {
    MutexLock lock(mu_);
    done = cv_.wait_for(mu_, ctx.Token(), opts_.connect_wait, [this]() ORVEL_REQUIRES(mu_) { return first_connected_; });
  }
  if (!done) {
    log_.Warnf("failed to connect, err: {}", ErrConnectionTimeout);
    return Fail(ErrConnectionTimeout);
  }
  log_.Debugf("connection process is completed");
  log_.Debugf("started");
  return {};
}

Status Connection::Stop() {
  log_.Debugf("stopping");
  cancel_();  // a default one does nothing
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The DISCONNECT goes out before the threads end: the broker then drops the will.
  client_->Disconnect(opts_.stop_quiesce);
  EndThreads();
  connected_ = false;
  log_.Debugf("stopped");
  return {};
}

void Connection::EndThreads() {
  stopping_ = true;
  network_thread_.request_stop();
  setup_thread_.request_stop();
  cv_.notify_all();
  if (network_thread_.joinable()) network_thread_.join();
  if (setup_thread_.joinable()) setup_thread_.join();
}

bool Connection::ForcePublish(const model::Message& msg) {
  MutexLock guard(lock_);
  if (!connected_) {
    log_.Warnf("mqtt client is not connected");
    return false;
  }
  log_.Debugf("publish topic:{}, payload length:{}", msg.Topic, msg.Content.size());
  auto st = client_->Publish(msg.Topic, msg.Content, msg.QOS, msg.Retain, opts_.publish_wait);
  bool sent = true;
  if (!st) {
    // A connection that ends first leaves the publication as unfinished as a slow broker;
    // a slow broker still sends it, a gone connection never.
    sent = !st.error().Is(orvel::mqtt::ErrConnectionLost) && !st.error().Is(orvel::mqtt::ErrNotConnected);
    if (st.error().Is(orvel::mqtt::ErrNoAnswer) || st.error().Is(orvel::mqtt::ErrConnectionLost)) {
      log_.Errorf("token wait failure");
    } else {
      log_.Errorf("publish get fail token, err: {}", st.error());
    }
  }
  Touch();
  return sent;
}

std::chrono::system_clock::time_point Connection::LastMessageTime() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(last_message_ns_.load()));
}

void Connection::Touch() {
  last_message_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
}

// --- the attempts thread ---

void Connection::NetworkLoop(std::stop_token stop) {
  const std::chrono::seconds retry(conf_.retryInterval);
  bool ever_connected = false;
  std::chrono::seconds pause(0);
  while (!stop.stop_requested() && !stopping_) {
    if (ever_connected) log_.Infof("[reconnect callback], reconnecting...");
    const auto began = std::chrono::steady_clock::now();
    const bool established = RunAttempt(stop);
    if (stop.stop_requested() || stopping_) break;
    if (established) {
      // The first new attempt follows at once, unless connections keep dropping.
      ever_connected = true;
      pause = std::chrono::steady_clock::now() - began < 3s ? 1s : 0s;
    } else if (!ever_connected) {
      pause = retry;
    } else {
      pause = std::min(pause == 0s ? 1s : pause * 2, retry);
    }
    MutexLock lock(mu_);
    cv_.wait_for(mu_, stop, MillisOf(pause), [&] { return stopping_.load(); });
  }
}

bool Connection::RunAttempt(std::stop_token stop) {
  if (!address_) {
    if (conf_.mqttDebugEnable) log_.Debugf("connect attempt failed: {}", address_.error());
    return false;
  }
  client_->Connect();
  const auto deadline = std::chrono::steady_clock::now() + opts_.attempt_timeout;
  {
    MutexLock lock(mu_);
    cv_.wait_until(mu_, stop, deadline,
                   [&] { return client_->HandshakeState() != orvel::mqtt::Handshake::kPending || stopping_; });
  }
  if (stopping_ || stop.stop_requested()) {
    client_->Abort();  // Stop's DISCONNECT, if any, has gone out already
    return false;
  }
  switch (client_->HandshakeState()) {
    case orvel::mqtt::Handshake::kPending:
      if (conf_.mqttDebugEnable) log_.Debugf("connect attempt failed: {}", ErrConnectionTimeout);
      client_->Abort();
      return false;
    case orvel::mqtt::Handshake::kFailed:
      if (conf_.mqttDebugEnable) log_.Debugf("connect attempt failed: {}", client_->HandshakeError());
      return false;
    case orvel::mqtt::Handshake::kDone:
      break;
  }
  {
    MutexLock lock(mu_);
    connected_ = true;
    first_connected_ = true;
    ++generation_;
    events_.push_back({.connected = true, .generation = generation_});
  }
  cv_.notify_all();
  {
    MutexLock lock(mu_);
    cv_.wait(mu_, stop, [&] { return client_->Ended() || stopping_; });
  }
  if (client_->Ended() && !stopping_) {
    const Error why = client_->EndError();
    if (why.Is(orvel::mqtt::ErrPingTimeout) || why.Is(orvel::mqtt::ErrWriteTimeout)) {
      log_.Warnf("broker link silent, connection cut: {}", why);
    } else if (conf_.mqttDebugEnable) {
      log_.Debugf("network loop ended: {}", why);
    }
  }
  MarkLost();
  return true;
}

void Connection::MarkLost() {
  {
    MutexLock lock(mu_);
    if (!connected_) return;
    connected_ = false;
    if (!stopping_) events_.push_back({.connected = false, .generation = generation_});
  }
  cv_.notify_all();
}

// --- the client's callbacks ---

void Connection::Wake() {
  { MutexLock lock(mu_); }  // a waiter between its check and its sleep sees the change
  cv_.notify_all();
}

void Connection::OnMessage(const orvel::mqtt::Message& m) {
  model::Message msg{.Topic = m.topic, .QOS = m.qos, .Retain = m.retained, .Content = m.payload};
  bool incoming = false;
  for (const std::string& t : sub_topics_) incoming = incoming || orvel::mqtt::TopicMatches(t, m.topic);
  if (orvel::mqtt::TopicMatches(state_topic_, m.topic)) {
    log_.Debugf("state message, topic:{}, payload length:{}", msg.Topic, msg.Content.size());
    Queue(state_queue_, m.topic, incoming ? msg : std::move(msg));
  }
  if (incoming) {
    log_.Debugf("incoming message, topic:{}, payload length:{}", m.topic, m.payload.size());
    Queue(in_queue_, m.topic, std::move(msg));
    Touch();
  }
}

void Connection::Queue(model::MessageQueue& q, const std::string& topic, model::Message msg) {
  const size_t bytes = msg.Content.size();
  const bool data = model::IsDataTopic(topic);
  // The session's topics differ in their last level only.
  const std::string_view session = std::string_view(topic).substr(0, topic.rfind('/') + 1);
  Status st;
  if (bytes > util::kLargestRead) {
    // No session of ours sends more at once: a larger message is foreign, and holding it
    // would cost its whole size.
    st = Fail(Errorf("message of {} bytes exceeds the largest read of {} bytes", bytes, util::kLargestRead));
  } else if (data) {
    st = q.Pushv2(std::move(msg), bytes);
  } else {
    // A client state or a session end is a few bytes; room is kept for them.
    const bool control = bytes <= kControlBytes;
    st = q.Pushv2(control ? msg : std::move(msg), bytes);
    if (!st && control) st = q.Pushv2(std::move(msg), bytes, queue::Room::kReserved);
    // The session has ended: its identifier may name a new one, which may lose data too.
    if (model::IsExitTopic(topic)) {
      if (auto it = lost_.find(session); it != lost_.end()) lost_.erase(it);
    }
  }
  if (st) return;
  log_.Warnf("push msg:{} failed, err:{}", topic, st.error());
  if (data) {
    MutexLock lock(on_lost_mu_);
    if (on_lost_) on_lost_(topic);
  }
  // The session's stream now has a hole: its consumer ends the session on one marker in
  // place of the data; once ended, more of its data is dropped there anyway.
  if (!data || lost_.contains(session)) return;
  if (lost_.size() >= kLostSessionsKept) lost_.clear();  // at worst a session is marked twice
  if (q.Pushv2({.Topic = topic, .QOS = 0, .Retain = false, .Content = {}, .Lost = true}, 0, queue::Room::kReserved)) {
    lost_.emplace(session);
  }
}

void Connection::OnLibraryLog(orvel::mqtt::LibraryLog level, const char* text) const {
  switch (level) {
    case orvel::mqtt::LibraryLog::kError:
      log_.Errorf("{}", text);
      break;
    case orvel::mqtt::LibraryLog::kWarning:
      log_.Warnf("{}", text);
      break;
    case orvel::mqtt::LibraryLog::kDebug:
      log_.Debugf("{}", text);
      break;
    case orvel::mqtt::LibraryLog::kNotice:
    case orvel::mqtt::LibraryLog::kInfo:
      break;  // the library's notices and information stay out of the tunnel's log
  }
}

// --- the set-up thread ---

void Connection::SetupLoop(std::stop_token stop) {
  while (true) {
    Event e{};
    {
      MutexLock lock(mu_);
      if (!cv_.wait(mu_, stop, [this]() ORVEL_REQUIRES(mu_) { return !events_.empty(); })) return;
      e = events_.front();
      events_.pop_front();
    }
    if (e.connected) {
      OnConnection(e.generation, stop);
    } else {
      OnDisConnection();
    }
  }
}

void Connection::OnConnection(uint64_t generation, std::stop_token stop) {
  log_.Infof("[connection callback], state: connected");
  if (on_connect_) on_connect_(*this);
  for (const std::string& topic : sub_topics_) {
    (void)client_->Unsubscribe(topic, 0ms);  // not waited for
    if (!SubscribeAndWait(topic, generation, stop)) return;
  }
  if (!SubscribeAndWait(state_topic_, generation, stop)) return;
  ready_ = true;
}

bool Connection::SubscribeAndWait(const std::string& topic, uint64_t generation, std::stop_token stop) {
  auto current = [&] {
    MutexLock lock(mu_);
    return generation_ == generation && connected_;
  };
  // A connection lost meanwhile ends the wait: the next connection subscribes again.
  if (!current()) return false;
  auto st = client_->Subscribe(topic, 0, kUntilAnswered, stop);
  // A refusal is an answer too: the broker then sends nothing on the topic.
  if (!st && !st.error().Is(orvel::mqtt::ErrSubscriptionRefused)) {
    if (!st.error().Is(orvel::mqtt::ErrConnectionLost) && !st.error().Is(orvel::mqtt::ErrNoAnswer)) {
      log_.Errorf("failed to subscribe topic:{}, err: {}", topic, st.error());
    }
    return false;
  }
  return current();
}

void Connection::OnDisConnection() {
  log_.Infof("[connection callback], state: disconnected");
  if (on_disconnect_) on_disconnect_(*this);
}

}  // namespace orvel::tunvex::mqtt
