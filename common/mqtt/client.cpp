#include "common/mqtt/client.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <mosquitto.h>

#include "common/text_forms.h"

namespace orvel::mqtt {
namespace {

// How long one turn of the network loop may wait for traffic: the delay before a
// disconnect or abort request is seen.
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
  if (rc == MOSQ_ERR_ERRNO) return ErrnoText(errno);
  return mosquitto_strerror(rc);
}

// The error of a non-blocking connect that ended without a connection; 0 while it is
// still dialling or once connected. libmosquitto's TLS set-up takes a refused connect
// for a handshake still in progress and would wait for it until the keep-alive ends.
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

Error NetworkError(std::string_view what) { return Errorf("network Error : {}", what); }

}  // namespace

bool TopicMatches(const std::string& filter, const std::string& topic) {
  bool match = false;
  return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &match) == MOSQ_ERR_SUCCESS && match;
}

Client::Client(Options opts) : opts_(std::move(opts)) {}

std::chrono::milliseconds Client::PingWaitInForce(int keep_alive_sec, std::chrono::milliseconds ping_wait) {
  if (keep_alive_sec <= 0) return ping_wait;  // no keep-alive, no ping
  const std::chrono::milliseconds period = std::chrono::seconds(keep_alive_sec);
  return ping_wait > std::chrono::milliseconds(0) ? std::min(ping_wait, period) : period;
}

Result<std::unique_ptr<Client>> Client::New(Options opts) {
  InitProcessOnce();
  std::unique_ptr<Client> c(new Client(std::move(opts)));
  c->mosq_ = mosquitto_new(c->opts_.client_id.c_str(), true, c.get());
  if (c->mosq_ == nullptr) return Fail(Errorf("mqtt: cannot create the client: {}", ErrnoText(errno)));
  mosquitto_int_option(c->mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       c->opts_.protocol == Protocol::kV311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31);
  if (!c->opts_.user_name.empty()) {
    const char* pass = c->opts_.password.empty() ? nullptr : c->opts_.password.c_str();
    if (int rc = mosquitto_username_pw_set(c->mosq_, c->opts_.user_name.c_str(), pass); rc != MOSQ_ERR_SUCCESS) {
      return Fail(Errorf("mqtt: invalid user name: {}", MosquittoError(rc)));
    }
  }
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
  // Small packets leave at once, as on the peers' own sockets (no Nagle delay).
  mosquitto_int_option(c->mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_threaded_set(c->mosq_, true);
  mosquitto_connect_callback_set(c->mosq_, &Client::OnConnectCb);
  mosquitto_message_callback_set(c->mosq_, &Client::OnMessageCb);
  mosquitto_subscribe_callback_set(c->mosq_, &Client::OnSubscribeCb);
  mosquitto_unsubscribe_callback_set(c->mosq_, &Client::OnUnsubscribeCb);
  mosquitto_publish_callback_set(c->mosq_, &Client::OnPublishCb);
  if (c->opts_.on_log) mosquitto_log_callback_set(c->mosq_, &Client::OnLogCb);
  return c;
}

Client::~Client() {
  JoinThread();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);  // closes without DISCONNECT
}

void Client::JoinThread() {
  std::lock_guard lock(join_mu_);  // the owner's threads may end the client at once
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Client::Connect() {
  std::lock_guard join(join_mu_);
  if (disconnect_requested_) return;
  if (thread_.joinable()) {
    if (!ended_) return;
    thread_.join();  // it has ended: returns at once
  }
  {
    std::lock_guard lock(mu_);
    ++attempt_;
    handshake_ = Handshake::kPending;
    ended_ = false;
    lost_ = false;
    answers_.clear();
    abandoned_.clear();
  }
  cv_.notify_all();  // waiters of the last attempt give up
  thread_ = std::jthread([this](std::stop_token st) { NetworkLoop(st); });
}

void Client::Abort() { JoinThread(); }

Error Client::HandshakeError() const {
  std::lock_guard lock(mu_);
  return handshake_error_;
}

Error Client::EndError() const {
  std::lock_guard lock(mu_);
  return end_error_;
}

void Client::Disconnect(std::chrono::milliseconds quiesce) {
  // The network thread sends the DISCONNECT itself: the library's state and its loop
  // must not change under each other.
  quiesce_ = quiesce;
  disconnect_requested_ = true;
  std::lock_guard lock(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// --- the network thread ---

void Client::NetworkLoop(std::stop_token stop) {
  unsent_bytes_ = 0;
  unsent_since_ = std::chrono::steady_clock::now();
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
    if (handshake_ == Handshake::kFailed) break;  // refused by the broker
    if (handshake_ == Handshake::kDone) {
      if (auto stalled = LinkStalled()) {
        // The broker, should it still be there, sees the connection end as well.
        ::shutdown(mosquitto_socket(mosq_), SHUT_RDWR);
        why = std::move(stalled);
        break;
      }
    }
    if (handshake_ == Handshake::kPending) {
      if (const int err = DialError(mosquitto_socket(mosq_)); err != 0) {
        why = NetworkError(ErrnoText(err));
        break;
      }
    }
  }
  Finish(why ? *why : Error::New("stopped"));
}

std::optional<Error> Client::LinkStalled() {
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return std::nullopt;
  if (opts_.ping_wait > std::chrono::milliseconds(0) && opts_.keep_alive_sec > 0) {
    // The kernel's clock of the last data received: every packet of the broker, the
    // keep-alive answer included, sets it back.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        std::chrono::milliseconds(info.tcpi_last_data_recv) >=
            std::chrono::seconds(opts_.keep_alive_sec) + opts_.ping_wait) {
      return ErrPingTimeout;
    }
  }
  if (opts_.write_wait > std::chrono::milliseconds(0)) {
    // Data the link has not acknowledged yet, or data waiting for room in the socket:
    // while there is any, its amount must move within the wait.
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) unsent = 0;
    const auto now = std::chrono::steady_clock::now();
    if ((unsent == 0 && !mosquitto_want_write(mosq_)) || unsent != unsent_bytes_) {
      unsent_bytes_ = unsent;
      unsent_since_ = now;
    } else if (now - unsent_since_ >= opts_.write_wait) {
      return ErrWriteTimeout;
    }
  }
  return std::nullopt;
}

void Client::FlushDisconnect() {
  if (mosquitto_disconnect(mosq_) != MOSQ_ERR_SUCCESS) return;
  const auto end = std::chrono::steady_clock::now() + quiesce_.load();
  // Writing the DISCONNECT makes the library close the socket.
  while (std::chrono::steady_clock::now() < end) {
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0 || mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, 10);
  }
}

void Client::Finish(const Error& why) {
  {
    std::lock_guard lock(mu_);
    if (handshake_ == Handshake::kPending) {
      handshake_error_ = why;
      handshake_ = Handshake::kFailed;
    }
    end_error_ = handshake_ == Handshake::kFailed ? handshake_error_ : why;
    const bool was_connected = connected_.exchange(false);
    if (was_connected && !disconnect_requested_) lost_ = true;
    ended_ = true;
  }
  cv_.notify_all();
  if (opts_.wake) opts_.wake();
}

// --- library callbacks: they record and wake, never wait ---

void Client::OnConnectCb(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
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

void Client::OnMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* c = static_cast<Client*>(self);
  if (!c->opts_.on_message) return;
  c->opts_.on_message(Message{.topic = m->topic,
                              .payload = std::string(static_cast<const char*>(m->payload),
                                                     static_cast<size_t>(m->payloadlen)),
                              .qos = m->qos,
                              .retained = m->retain});
}

void Client::OnSubscribeCb(struct mosquitto*, void* self, int mid, int qos_count, const int* granted) {
  static_cast<Client*>(self)->Answer(mid, qos_count > 0 ? granted[0] : 0x80);
}

void Client::OnUnsubscribeCb(struct mosquitto*, void* self, int mid) { static_cast<Client*>(self)->Answer(mid, 0); }

void Client::OnPublishCb(struct mosquitto*, void* self, int mid) { static_cast<Client*>(self)->Answer(mid, 0); }

void Client::OnLogCb(struct mosquitto*, void* self, int level, const char* text) {
  const auto* c = static_cast<const Client*>(self);
  LibraryLog l = LibraryLog::kDebug;
  if (level & MOSQ_LOG_ERR) {
    l = LibraryLog::kError;
  } else if (level & MOSQ_LOG_WARNING) {
    l = LibraryLog::kWarning;
  } else if (level & MOSQ_LOG_NOTICE) {
    l = LibraryLog::kNotice;
  } else if (level & MOSQ_LOG_INFO) {
    l = LibraryLog::kInfo;
  }
  c->opts_.on_log(l, text);
}

void Client::Answer(int mid, int value) {
  {
    std::lock_guard lock(mu_);
    if (abandoned_.erase(mid) == 0) answers_[mid] = value;
  }
  cv_.notify_all();
}

// --- requests of other threads ---

Result<int> Client::AwaitAnswer(int mid, std::chrono::milliseconds wait, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const uint64_t attempt = attempt_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  cv_.wait_until(lock, stop, deadline, [&] { return answers_.contains(mid) || ended_ || attempt_ != attempt; });
  if (attempt_ != attempt) return Fail(ErrConnectionLost);
  if (auto it = answers_.find(mid); it != answers_.end()) {
    const int value = it->second;
    answers_.erase(it);
    return value;
  }
  abandoned_.insert(mid);
  return Fail(ended_ ? ErrConnectionLost : ErrNoAnswer);
}

Status Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                       std::chrono::milliseconds wait) {
  int mid = 0;
  const int rc =
      mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc == MOSQ_ERR_NO_CONN) return Fail(Error::Wrapping(MosquittoError(rc), ErrNotConnected));
  if (rc != MOSQ_ERR_SUCCESS) return Fail(Error::New(MosquittoError(rc)));
  auto answer = AwaitAnswer(mid, wait, {});
  if (!answer) return Fail(answer.error());
  return {};
}

Status Client::Subscribe(const std::string& topic, int qos, std::chrono::milliseconds wait, std::stop_token stop) {
  int mid = 0;
  if (int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos); rc != MOSQ_ERR_SUCCESS) {
    return Fail(Error::New(MosquittoError(rc)));
  }
  auto granted = AwaitAnswer(mid, wait, stop);
  if (!granted) return Fail(granted.error());
  if (*granted >= 0x80) return Fail(ErrSubscriptionRefused);
  return {};
}

Status Client::Unsubscribe(const std::string& topic, std::chrono::milliseconds wait) {
  int mid = 0;
  if (int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str()); rc != MOSQ_ERR_SUCCESS) {
    return Fail(Error::New(MosquittoError(rc)));
  }
  auto answer = AwaitAnswer(mid, wait, {});
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace orvel::mqtt
