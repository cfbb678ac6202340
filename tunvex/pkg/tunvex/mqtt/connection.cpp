#include "tunvex/pkg/tunvex/mqtt/connection.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <mutex>

#include <mosquitto.h>

#include "common/text_forms.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::mqtt {
namespace {

using namespace std::chrono_literals;

// The library is set up once per process. A write to a socket the broker closed must
// come back as an error rather than end the process.
void InitProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
  });
}

std::string RandomUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string MosquittoError(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return ErrnoText(errno);
  return mosquitto_strerror(rc);
}

// The error of a non-blocking connect that ended without a connection; 0 while it is
// still dialling or once connected. The library's TLS set-up takes a refused connect
// for a handshake still in progress and would wait for it until the attempt's time-out.
int DialError(int fd) {
  if (fd < 0) return 0;
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return 0;  // still dialling
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return 0;
  int err = 0;
  socklen_t err_len = sizeof err;
  // The handshake may already have taken the socket's error; the cause is then unknown.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err == 0) err = ENOTCONN;
  return err;
}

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
      address_(util::SplitHostPort(conf.server)) {
  conf_.retryInterval = EffectiveRetryInterval(conf.retryInterval);
}

Result<std::unique_ptr<Connection>> Connection::New(const model::CommonProfile& profile, const Configuration& conf,
                                                    std::vector<std::string> sub_topics, std::string will_topic,
                                                    std::string will_payload, Options opts) {
  InitProcessOnce();
  std::unique_ptr<Connection> c(new Connection(profile, conf, std::move(sub_topics), opts));
  c->client_id_ = conf.clientID.empty() ? RandomUuid() : conf.clientID;
  c->log_.Infof("client ID: {}", c->client_id_);

  if (conf.certificateOverTLS) {
    auto ctx = GetTLS(conf, c->log_);
    if (!ctx) return Fail(ctx.error());
    c->ssl_ctx_ = std::move(*ctx);
  }
  const bool v311 = conf.protocolVersion == "3.1.1";
  const bool will = !will_topic.empty() && !will_payload.empty();
  const std::string retry = DurationText(std::chrono::seconds(c->conf_.retryInterval));
  c->log_.Debugf(
      "mqtt client options: {{Servers:[{}://{}] ClientID:{} ProtocolVersion:{} Username:{} CleanSession:true "
      "KeepAlive:{} PingTimeout:1m0s ConnectTimeout:{} WriteTimeout:1m0s ConnectRetry:true ConnectRetryInterval:{} "
      "AutoReconnect:true MaxReconnectInterval:{} WillEnabled:{} WillTopic:{} WillQos:0 WillRetained:false TLS:{}}}",
      conf.certificateOverTLS ? "ssl" : "tcp", conf.server, c->client_id_, v311 ? 4 : 3, conf.userName,
      c->opts_.keep_alive_sec, DurationText(c->opts_.attempt_timeout), retry, retry, will,
      will ? will_topic : "", conf.certificateOverTLS);

  c->client_ = mosquitto_new(c->client_id_.c_str(), true, c.get());
  if (c->client_ == nullptr) return Fail(Errorf("mqtt: cannot create the client: {}", ErrnoText(errno)));
  mosquitto_int_option(c->client_, MOSQ_OPT_PROTOCOL_VERSION, v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31);
  if (!conf.userName.empty()) {
    mosquitto_username_pw_set(c->client_, conf.userName.c_str(), conf.password.empty() ? nullptr : conf.password.c_str());
  }
  if (will) {
    const int rc = mosquitto_will_set(c->client_, will_topic.c_str(), static_cast<int>(will_payload.size()),
                                      will_payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(Errorf("mqtt: invalid will: {}", MosquittoError(rc)));
  }
  if (c->ssl_ctx_) {
    // Our own context as it is: the library adds none of its defaults to it.
    mosquitto_void_option(c->client_, MOSQ_OPT_SSL_CTX, c->ssl_ctx_.get());
    mosquitto_int_option(c->client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  }
  // Small packets leave at once, as on the peers' own sockets (no Nagle delay).
  mosquitto_int_option(c->client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_threaded_set(c->client_, true);
  mosquitto_connect_callback_set(c->client_, &Connection::OnConnectCb);
  mosquitto_disconnect_callback_set(c->client_, &Connection::OnDisconnectCb);
  mosquitto_message_callback_set(c->client_, &Connection::OnMessageCb);
  mosquitto_subscribe_callback_set(c->client_, &Connection::OnSubscribeCb);
  mosquitto_publish_callback_set(c->client_, &Connection::OnPublishCb);
  if (conf.mqttDebugEnable) mosquitto_log_callback_set(c->client_, &Connection::OnLogCb);
  return c;
}

Connection::~Connection() {
  EndThreads();
  if (client_ != nullptr) mosquitto_destroy(client_);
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
    std::unique_lock lock(mu_);
    done = cv_.wait_for(lock, ctx.Token(), opts_.connect_wait, [&] { return first_connected_; });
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
    // The network thread sends the DISCONNECT itself: the library's state and its
    // loop must not change under each other.
    std::unique_lock lock(mu_);
    stopping_ = true;
    disconnect_requested_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, opts_.stop_quiesce + 200ms, [&] { return network_done_ || !started_; });
  }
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

void Connection::ForcePublish(const model::Message& msg) {
  std::lock_guard guard(lock_);
  if (!connected_) {
    log_.Warnf("mqtt client is not connected");
    return;
  }
  log_.Debugf("publish topic:{}, payload length:{}", msg.Topic, msg.Content.size());
  {
    std::lock_guard lock(mu_);
    completed_publications_.clear();
  }
  int mid = 0;
  const int rc = mosquitto_publish(client_, &mid, msg.Topic.c_str(), static_cast<int>(msg.Content.size()),
                                   msg.Content.data(), msg.QOS, msg.Retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    log_.Errorf("publish get fail token, err: {}", MosquittoError(rc));
  } else {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, opts_.publish_wait, [&] { return completed_publications_.contains(mid); })) {
      log_.Errorf("token wait failure");
    }
  }
  Touch();
}

std::chrono::system_clock::time_point Connection::LastMessageTime() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(last_message_ns_.load()));
}

void Connection::Touch() {
  last_message_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
}

// --- the network thread ---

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
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, MillisOf(pause), [&] { return stopping_.load(); });
  }
  std::lock_guard lock(mu_);
  network_done_ = true;
  cv_.notify_all();
}

bool Connection::RunAttempt(std::stop_token stop) {
  if (!address_) {
    if (conf_.mqttDebugEnable) log_.Debugf("connect attempt failed: {}", address_.error());
    return false;
  }
  int rc = mosquitto_connect_async(client_, address_->host.c_str(), address_->port, opts_.keep_alive_sec);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (conf_.mqttDebugEnable) log_.Debugf("connect attempt failed: {}", MosquittoError(rc));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + opts_.attempt_timeout;
  bool established = false;
  while (!stop.stop_requested()) {
    if (disconnect_requested_) {
      FlushDisconnect();
      break;
    }
    rc = mosquitto_loop(client_, 100, 1);
    if (connected_) established = true;
    if (rc != MOSQ_ERR_SUCCESS) break;
    if (const int err = established ? 0 : DialError(mosquitto_socket(client_)); err != 0) {
      if (conf_.mqttDebugEnable) log_.Debugf("connect attempt failed: {}", ErrnoText(err));
      break;
    }
    if (!established && !stopping_ && std::chrono::steady_clock::now() > deadline) {
      if (conf_.mqttDebugEnable) log_.Debugf("connect attempt failed: {}", ErrConnectionTimeout);
      break;
    }
  }
  if (rc != MOSQ_ERR_SUCCESS && conf_.mqttDebugEnable && !stopping_) {
    log_.Debugf("network loop ended: {}", MosquittoError(rc));
  }
  MarkLost();
  return established;
}

void Connection::FlushDisconnect() {
  if (mosquitto_disconnect(client_) != MOSQ_ERR_SUCCESS) return;
  const auto end = std::chrono::steady_clock::now() + opts_.stop_quiesce;
  // Writing the DISCONNECT makes the library close the socket.
  while (std::chrono::steady_clock::now() < end) {
    const int fd = mosquitto_socket(client_);
    if (fd < 0 || mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0) return;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, 10);
  }
}

void Connection::MarkLost() {
  {
    std::lock_guard lock(mu_);
    if (!connected_) return;
    connected_ = false;
    if (!stopping_) events_.push_back({.connected = false, .generation = generation_});
  }
  cv_.notify_all();
}

void Connection::OnConnectCb(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<Connection*>(self);
  if (rc != 0) {
    if (c->conf_.mqttDebugEnable) c->log_.Debugf("connection refused: {}", mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard lock(c->mu_);
    c->connected_ = true;
    c->first_connected_ = true;
    ++c->generation_;
    c->acked_subscriptions_.clear();
    c->events_.push_back({.connected = true, .generation = c->generation_});
  }
  c->cv_.notify_all();
}

void Connection::OnDisconnectCb(struct mosquitto*, void* self, int) { static_cast<Connection*>(self)->MarkLost(); }

void Connection::OnMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* c = static_cast<Connection*>(self);
  model::Message msg{.Topic = m->topic,
                     .QOS = m->qos,
                     .Retain = m->retain,
                     .Content = std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen))};
  auto matches = [&](const std::string& filter) {
    bool result = false;
    return mosquitto_topic_matches_sub(filter.c_str(), m->topic, &result) == MOSQ_ERR_SUCCESS && result;
  };
  bool incoming = false;
  for (const std::string& t : c->sub_topics_) incoming = incoming || matches(t);
  if (matches(c->state_topic_)) {
    c->log_.Debugf("state message, topic:{}, payload length:{}", msg.Topic, msg.Content.size());
    if (auto st = c->state_queue_.Pushv2(incoming ? msg : std::move(msg)); !st) {
      c->log_.Warnf("push msg:{} failed, err:{}", m->topic, st.error());
    }
  }
  if (incoming) {
    c->log_.Debugf("incoming message, topic:{}, payload length:{}", m->topic, m->payloadlen);
    if (auto st = c->in_queue_.Pushv2(std::move(msg)); !st) {
      c->log_.Warnf("push msg:{} failed, err:{}", m->topic, st.error());
    }
    c->Touch();
  }
}

void Connection::OnSubscribeCb(struct mosquitto*, void* self, int mid, int, const int*) {
  auto* c = static_cast<Connection*>(self);
  {
    std::lock_guard lock(c->mu_);
    c->acked_subscriptions_.insert(mid);
  }
  c->cv_.notify_all();
}

void Connection::OnPublishCb(struct mosquitto*, void* self, int mid) {
  auto* c = static_cast<Connection*>(self);
  {
    std::lock_guard lock(c->mu_);
    c->completed_publications_.insert(mid);
  }
  c->cv_.notify_all();
}

void Connection::OnLogCb(struct mosquitto*, void* self, int level, const char* text) {
  const auto* c = static_cast<Connection*>(self);
  if (level & MOSQ_LOG_ERR) {
    c->log_.Errorf("{}", text);
  } else if (level & MOSQ_LOG_WARNING) {
    c->log_.Warnf("{}", text);
  } else if (level & MOSQ_LOG_DEBUG) {
    c->log_.Debugf("{}", text);
  }
}

// --- the set-up thread ---

void Connection::SetupLoop(std::stop_token stop) {
  while (true) {
    Event e{};
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !events_.empty(); })) return;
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
    mosquitto_unsubscribe(client_, nullptr, topic.c_str());
    if (!SubscribeAndWait(topic, generation, stop)) return;
  }
  if (!SubscribeAndWait(state_topic_, generation, stop)) return;
  ready_ = true;
}

bool Connection::SubscribeAndWait(const std::string& topic, uint64_t generation, std::stop_token stop) {
  int mid = 0;
  const int rc = mosquitto_subscribe(client_, &mid, topic.c_str(), 0);
  if (rc != MOSQ_ERR_SUCCESS) {
    log_.Errorf("failed to subscribe topic:{}, err: {}", topic, MosquittoError(rc));
    return false;
  }
  std::unique_lock lock(mu_);
  // A lost connection ends the wait: the next connection subscribes again.
  cv_.wait(lock, stop, [&] { return acked_subscriptions_.contains(mid) || generation_ != generation || !connected_; });
  return acked_subscriptions_.erase(mid) > 0 && generation_ == generation;
}

void Connection::OnDisConnection() {
  log_.Infof("[connection callback], state: disconnected");
  if (on_disconnect_) on_disconnect_(*this);
}

}  // namespace orvel::tunvex::mqtt
