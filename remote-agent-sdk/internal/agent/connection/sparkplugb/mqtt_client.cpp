/*
 * Runs one MQTT connection over libmosquitto and turns its callbacks into calls that wait with a
 * time limit. New prepares the library client, Connect starts the thread that drives the network
 * loop, and callbacks on that thread store results under mu_ and signal cv_. Publish, Subscribe
 * and Unsubscribe, meant for other threads, send a request and wait in AwaitAnswer for the reply
 * with the same message id. The loop ends through Finish, which settles the handshake and releases
 * the waiters. A waiting call made on the network thread would block the very loop that brings its
 * answer.
 */
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/mqtt_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

#include <mosquitto.h>

#include "common/text_forms.h"

namespace orvel::sdk::sparkplugb {
namespace {

using namespace std::chrono_literals;

// How long one turn of the network loop may wait for traffic: the delay before a
// disconnect request is seen.
constexpr int kLoopTurnMs = 50;

// The library is set up once per process. A write to a socket the broker closed must
// come back as an error rather than end the process.
void InitProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
  });
}

std::string MosquittoError(int rc) {
  // The reason is in errno, so this must run straight after the failed call, before something else
  // overwrites it.
  if (rc == MOSQ_ERR_ERRNO) return ErrnoText(errno);
  return mosquitto_strerror(rc);
}

// The error of a non-blocking connect that ended without a connection; 0 while it is
// still dialling or once connected. libmosquitto's TLS set-up takes a refused connect
// for a handshake still in progress and would wait for it until the keep-alive ends.
int DialError(int fd) {
  if (fd < 0) return 0;
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  // A timeout of 0 makes this a glance, not a wait: a socket with none of these events is still
  // dialling.
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return 0;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // Writable alone doesn't mean connected, since a refused connect reports it too; a peer address
  // needs an established connection.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return 0;
  int err = 0;
  socklen_t err_len = sizeof err;
  // Reading SO_ERROR clears it, so an earlier reader may have left 0. ENOTCONN then stands in,
  // because 0 would keep the loop waiting.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err == 0) err = ENOTCONN;
  return err;
}

Error NetworkError(std::string_view what) { return Errorf("network Error : {}", what); }

}  // namespace

MqttClient::MqttClient(Options opts) : opts_(std::move(opts)) {}

// The object's address is handed to the library as the callbacks' self pointer, so it lives on the
// heap and must not move. An early error return frees mosq_ through the destructor.
Result<std::unique_ptr<MqttClient>> MqttClient::New(Options opts) {
  InitProcessOnce();
  std::unique_ptr<MqttClient> c(new MqttClient(std::move(opts)));
  c->mosq_ = mosquitto_new(c->opts_.client_id.c_str(), true, c.get());
  if (c->mosq_ == nullptr) return Fail(Errorf("mqtt: cannot create the client: {}", ErrnoText(errno)));
  mosquitto_int_option(c->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!c->opts_.user_name.empty()) {
    const char* pass = c->opts_.password.empty() ? nullptr : c->opts_.password.c_str();
    if (int rc = mosquitto_username_pw_set(c->mosq_, c->opts_.user_name.c_str(), pass); rc != MOSQ_ERR_SUCCESS) {
      return Fail(Errorf("mqtt: invalid user name: {}", MosquittoError(rc)));
    }
  }
  // The will travels in the CONNECT packet, so it has to be registered before Connect.
  if (const auto& w = c->opts_.will) {
    const int rc = mosquitto_will_set(c->mosq_, w->topic.c_str(), static_cast<int>(w->payload.size()),
                                      w->payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(Errorf("mqtt: invalid will: {}", MosquittoError(rc)));
  }
  if (c->opts_.tls) {
    // Our own context as it is: the library adds none of its defaults to it.
    mosquitto_void_option(c->mosq_, MOSQ_OPT_SSL_CTX, c->opts_.tls.get());
    mosquitto_int_option(c->mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  }
  mosquitto_int_option(c->mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_threaded_set(c->mosq_, true);
  mosquitto_connect_callback_set(c->mosq_, &MqttClient::OnConnectCb);
  mosquitto_disconnect_callback_set(c->mosq_, &MqttClient::OnDisconnectCb);
  mosquitto_message_callback_set(c->mosq_, &MqttClient::OnMessageCb);
  mosquitto_subscribe_callback_set(c->mosq_, &MqttClient::OnSubscribeCb);
  mosquitto_unsubscribe_callback_set(c->mosq_, &MqttClient::OnUnsubscribeCb);
  mosquitto_publish_callback_set(c->mosq_, &MqttClient::OnPublishCb);
  return c;
}

// The join comes before the destroy because the thread uses mosq_ up to its last turn; left to its
// own destructor, thread_ would be joined too late. Without an earlier Disconnect, the broker then
// publishes the will.
MqttClient::~MqttClient() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);  // closes without DISCONNECT
}

void MqttClient::Connect() {
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { NetworkLoop(st); });
}

Error MqttClient::HandshakeError() const {
  std::lock_guard lock(mu_);
  return handshake_error_;
}

void MqttClient::Disconnect(std::chrono::milliseconds quiesce) {
  // The network thread sends the DISCONNECT itself: the library's state and its loop
  // must not change under each other.
  std::lock_guard lock(join_mu_);  // Stop and the handler may both disconnect
  // Stored before the flag, since the network thread reads quiesce_ once it sees the request.
  quiesce_ = quiesce;
  disconnect_requested_ = true;
  // The network thread can't join itself; when it is the caller, the flag alone ends the loop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// --- the network thread ---

void MqttClient::NetworkLoop(std::stop_token stop) {
  int rc = mosquitto_connect_async(mosq_, opts_.host.c_str(), opts_.port, opts_.keep_alive_sec);
  if (rc != MOSQ_ERR_SUCCESS) {
    Finish(NetworkError(MosquittoError(rc)));
    return;
  }
  std::optional<Error> why;
  while (!stop.stop_requested()) {
    if (disconnect_requested_) {
      FlushDisconnect();
      why = Error::New("disconnected");
      break;
    }
    rc = mosquitto_loop(mosq_, kLoopTurnMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = NetworkError(MosquittoError(rc));
      break;
    }
    // why stays empty because OnConnectCb has already stored the broker's reason, and Finish
    // leaves that alone once the handshake is no longer pending.
    if (handshake_ == Handshake::kFailed) break;  // refused by the broker
    if (handshake_ == Handshake::kPending) {
      if (const int err = DialError(mosquitto_socket(mosq_)); err != 0) {
        why = NetworkError(ErrnoText(err));
        break;
      }
    }
  }
  Finish(why ? *why : Error::New("stopped"));
}

void MqttClient::FlushDisconnect() {
  if (mosquitto_disconnect(mosq_) != MOSQ_ERR_SUCCESS) return;
  const auto end = std::chrono::steady_clock::now() + quiesce_.load();
  // Writing the DISCONNECT makes the library close the socket.
  while (std::chrono::steady_clock::now() < end) {
    const int fd = mosquitto_socket(mosq_);
    // Done when the socket is gone, before or after the write, or when writing fails. Otherwise
    // poll waits up to 10 ms for room, until the quiesce time is over.
    if (fd < 0 || mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, 10);
  }
}

void MqttClient::Finish(const std::optional<Error>& why) {
  {
    std::lock_guard lock(mu_);
    // A handshake still pending can no longer complete, so it becomes a failure with the loop's
    // reason.
    if (handshake_ == Handshake::kPending) {
      handshake_error_ = why ? *why : Error::New("connection closed");
      handshake_ = Handshake::kFailed;
    }
    const bool was_connected = connected_.exchange(false);
    // Lost means an established connection that ended unasked; a failed handshake or a requested
    // disconnect doesn't set it.
    if (was_connected && !disconnect_requested_) lost_ = true;
    ended_ = true;
  }
  cv_.notify_all();
  // Called after the lock is released, so wake may use methods that take mu_, such as
  // HandshakeError.
  if (opts_.wake) opts_.wake();
}

// --- library callbacks: they record and wake, never wait ---

void MqttClient::OnConnectCb(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(c->mu_);
    if (rc == 0) {
      c->connected_ = true;
      c->handshake_ = Handshake::kDone;
    } else {
      c->handshake_error_ = Error::New(mosquitto_connack_string(rc));
      c->handshake_ = Handshake::kFailed;
    }
  }
  c->cv_.notify_all();
  if (c->opts_.wake) c->opts_.wake();
}

void MqttClient::OnDisconnectCb(struct mosquitto*, void*, int) {
  // The network loop sees the end of the connection in its own return value.
}

// Handlers are copied under the lock and delivered after it, so a slow deliver doesn't hold mu_. A
// message goes to the handler of each matching filter, and a copied handler can still be delivered
// after Unsubscribe has erased it.
void MqttClient::OnMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  std::vector<MessageHandler> matching;
  {
    std::lock_guard lock(c->mu_);
    for (const auto& [filter, handler] : c->handlers_) {
      bool match = false;
      if (mosquitto_topic_matches_sub(filter.c_str(), m->topic, &match) == MOSQ_ERR_SUCCESS && match) {
        matching.push_back(handler);
      }
    }
  }
  if (!c->opts_.deliver) return;
  for (MessageHandler& h : matching) {
    c->opts_.deliver(std::move(h), Message{.topic = m->topic,
                                           .payload = std::string(static_cast<const char*>(m->payload),
                                                                  static_cast<size_t>(m->payloadlen)),
                                           .qos = m->qos,
                                           .retained = m->retain});
  }
}

void MqttClient::OnSubscribeCb(struct mosquitto*, void* self, int mid, int qos_count, const int* granted) {
  // Each request names one topic, so the first entry is its answer. An empty answer counts as
  // 0x80, MQTT's failure code, which Subscribe treats as a refusal.
  static_cast<MqttClient*>(self)->Answer(mid, qos_count > 0 ? granted[0] : 0x80);
}

void MqttClient::OnUnsubscribeCb(struct mosquitto*, void* self, int mid) { static_cast<MqttClient*>(self)->Answer(mid, 0); }

void MqttClient::OnPublishCb(struct mosquitto*, void* self, int mid) { static_cast<MqttClient*>(self)->Answer(mid, 0); }

// A reply can come before the caller begins to wait, so it is kept by message id. If the caller
// has given up, the late reply is dropped, or it could pass for the answer to a later request that
// reuses the id.
void MqttClient::Answer(int mid, int value) {
  {
    std::lock_guard lock(mu_);
    if (abandoned_.erase(mid) == 0) answers_[mid] = value;
  }
  cv_.notify_all();
}

// --- requests of other threads ---

std::optional<int> MqttClient::AwaitAnswer(int mid, std::chrono::milliseconds wait, bool* ended) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return answers_.contains(mid) || ended_; });
  // Looked up before ended_ is considered: a request answered just before the connection ended
  // still succeeded.
  if (auto it = answers_.find(mid); it != answers_.end()) {
    const int value = it->second;
    answers_.erase(it);
    return value;
  }
  abandoned_.insert(mid);
  *ended = ended_;
  return std::nullopt;
}

// With QoS 0 the answer reports that the message was sent, with QoS 1 that the broker acknowledged
// it. A timeout leaves open whether it arrived.
Status MqttClient::Publish(const std::string& topic, std::string_view payload, int qos, std::chrono::milliseconds wait) {
  int mid = 0;
  const int rc =
      mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
  if (rc == MOSQ_ERR_NO_CONN) return Fail(ErrConnectionLost);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(Error::New(MosquittoError(rc)));
  bool ended = false;
  if (AwaitAnswer(mid, wait, &ended)) return {};
  return Fail(ended ? ErrConnectionLost : ErrPublishTimeout);
}

// No error with timed_out false means granted, no error with timed_out true means no answer in
// time, and an error means refused or not sent or lost. In all but the first the handler is
// removed again.
std::optional<Error> MqttClient::Subscribe(const std::string& topic, MessageHandler handler,
                                           std::chrono::milliseconds wait, bool* timed_out) {
  *timed_out = false;
  {
    std::lock_guard lock(mu_);
    handlers_[topic] = std::move(handler);  // in place before the first message can come
  }
  auto fail = [&](std::optional<Error> e) {
    std::lock_guard lock(mu_);
    handlers_.erase(topic);
    return e;
  };
  int mid = 0;
  if (int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), 1); rc != MOSQ_ERR_SUCCESS) {
    return fail(Error::New(MosquittoError(rc)));
  }
  bool ended = false;
  const std::optional<int> granted = AwaitAnswer(mid, wait, &ended);
  if (!granted) {
    if (ended) return fail(ErrConnectionLost);
    *timed_out = true;
    return fail(std::nullopt);
  }
  if (*granted >= 0x80) return fail(Errorf("subscription refused by the broker: topic {}", topic));
  return std::nullopt;
}

// The handler goes first, so no new message is matched to it even if the request then fails or
// times out.
std::optional<Error> MqttClient::Unsubscribe(const std::string& topic, std::chrono::milliseconds wait,
                                             bool* timed_out) {
  *timed_out = false;
  {
    std::lock_guard lock(mu_);
    handlers_.erase(topic);
  }
  int mid = 0;
  if (int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str()); rc != MOSQ_ERR_SUCCESS) {
    return Error::New(MosquittoError(rc));
  }
  bool ended = false;
  if (AwaitAnswer(mid, wait, &ended)) return std::nullopt;
  if (ended) return ErrConnectionLost;
  *timed_out = true;
  return std::nullopt;
}

}  // namespace orvel::sdk::sparkplugb
