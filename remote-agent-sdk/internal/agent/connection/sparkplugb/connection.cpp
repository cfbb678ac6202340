/*
 * Two threads keep one MQTT link going. The handler thread makes a client, waits for its
 * handshake, then sits in a timed wait that a lost link or a queued event code can interrupt; the
 * code that wait returns decides which broker the next client gets. The clients' own threads reach
 * only the Shared block, where they wake the handler thread and queue messages, paired with a copy
 * of their handler, for the delivery thread. One mutex guards the shared state, and it is released
 * before user callbacks run and before a client is asked to publish, subscribe or disconnect.
 */
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/connection.h"

#include <ctime>
#include <exception>
#include <map>

#include "common/uuid.h"

namespace orvel::sdk::sparkplugb {
namespace {

// "Dec 14, 2026, 09:30" in local time: the runtime fields' form.
std::string RuntimeTime() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so 11 and 126 print as Dec and 2026. Taking the
  // month from the table keeps it English under any locale.
  return fmt::format("{} {:02}, {:04}, {:02}:{:02}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

// libmosquitto refuses keep-alives of 1 to 4 seconds outright (0 turns it off).
int KeepAlive(int sec) { return sec > 0 && sec < 5 ? 5 : sec; }

// A failed handshake and a lost link both end up as 1, so the status callback cannot tell them
// apart; status() can.
int StatusCode(std::string_view word) {
  if (word == kStatusConnected) return 0;
  if (word == kStatusConnecting) return 2;
  return 1;
}

}  // namespace

// --- ResetRequest ---

bool ResetRequest::Post() {
  {
    MutexLock lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

bool ResetRequest::Wait(const Context& ctx) {
  MutexLock lock(mu_);
  // The wait returns the predicate's last value, so a request that is already pending is still
  // taken when the context has ended.
  if (!cv_.wait(mu_, ctx.Token(), [this]() ORVEL_REQUIRES(mu_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool ResetRequest::Pending() const {
  MutexLock lock(mu_);
  return pending_;
}

// --- what the MQTT clients' threads reach ---

void Connection::Shared::Wake() {
  { MutexLock lock(mu); }  // a waiter between its check and its sleep sees the change
  cv.notify_all();
}

// Handlers are copied under the lock and queued after it, so a full queue or a slow handler does
// not hold up the other users of the lock. A message that matches two filters is queued twice, and
// each copy can be refused on its own.
void Connection::Shared::Receive(const Message& m) {
  std::vector<MessageHandler> matching;
  {
    MutexLock lock(mu);
    for (const auto& [filter, handler] : handlers) {
      if (mqtt::TopicMatches(filter, m.topic)) matching.push_back(handler);
    }
  }
  for (MessageHandler& h : matching) {
    if (!deliveries.Push({std::move(h), m})) {
      log.Warn("message on {} dropped: {} messages wait for their handlers", m.topic, deliveries.Count());
    }
  }
}

// --- Connection ---

Connection::Connection(Configuration cfg, std::shared_ptr<ResetRequest> reset)
    : Connection(std::move(cfg), std::move(reset), Options{}) {}

// The initialisers depend on the members' declaration order: log_ reads opts_, and shared_ reads
// both.
Connection::Connection(Configuration cfg, std::shared_ptr<ResetRequest> reset, Options opts)
    : cfg_(std::move(cfg)),
      resetAgent_(std::move(reset)),
      opts_(std::move(opts)),
      log_(opts_.log ? *opts_.log : logging::NewWithField("origin", "sparkplugb")),
      shared_(std::make_shared<Shared>(opts_.delivery_queue, log_)) {}

Connection::~Connection() {
  // Both thread bodies use this object and ignore the jthread stop token. Only the cancel
  // functions called by Stop end their waits, so the join in the jthread destructors alone could
  // block forever.
  if (started_) Stop();
}

Status Connection::Start() {
  // The flag stays set when the handler thread ends by itself after the last broker, so a new
  // Start has an effect only after Stop.
  if (started_) return {};
  auto [ctx, cancel] = Context::WithCancel(Context());  // its own: not the caller's
  ctx_ = ctx;
  cancel_ = cancel;
  {
    MutexLock lock(shared_->mu);
    // Written directly instead of through SetStatus, so starting does not call the status
    // callback.
    status_ = kStatusDisconnect;
  }
  log_.Info("starting");
  started_ = true;
  // Delivery has a context of its own, which lets Stop end the handler thread first and still hand
  // out the messages received until then.
  auto [delivery_ctx, end_delivery] = Context::WithCancel(Context());
  end_delivery_ = end_delivery;
  delivery_ = std::jthread([this, ctx = delivery_ctx] { Deliver(ctx); });
  handler_ = std::jthread([this] {
    Handle();
    log_.Info("{} connection handler stopped", connectionID_);
  });
  log_.Info("mqtt connection handler started");
  return {};
}

void Connection::Stop() {
  if (!started_) {
    log_.Info("skip stop because disable or has not been activated");
    return;
  }
  log_.Info("[0/4] stopping");
  DisconnectClient(opts_.stop_quiesce);
  log_.Info("[1/4] client disconnected");
  cancel_();
  if (handler_.joinable()) handler_.join();
  log_.Info("[2/4] connection handler stopped");
  // The handler may have made a new client after the first disconnect.
  DisconnectClient(opts_.stop_quiesce);
  end_delivery_();
  if (delivery_.joinable()) delivery_.join();
  started_ = false;
  // Both threads have been joined here, so this is the last status the callback gets from this
  // run. The client object stays in place: GetBrokerInfo still returns its URL.
  SetStatus(kStatusDisconnect, true);
  log_.Info("[4/4] mqtt connection stopped");
}

Status Connection::Send(const std::string& topic, std::string_view payload) {
  std::shared_ptr<mqtt::Client> client;
  int qos = 1;
  {
    MutexLock lock(shared_->mu);
    // Client and QoS are read together so that they belong to the same broker. The shared pointer
    // keeps the client alive through the publish, even if the handler thread replaces it
    // meanwhile.
    client = mqttClient_;
    qos = qos_;
  }
  if (!client || !client->IsConnected()) return Fail(ErrBrokerDisconnected);
  auto st = client->Publish(topic, payload, qos, false, opts_.publish_wait);
  if (st) return {};
  if (st.error().Is(mqtt::ErrNoAnswer)) {
    log_.Debug("[message] timeout!, wait publish completed again");
    return Fail(ErrPublishTimeout);
  }
  if (st.error().Is(mqtt::ErrConnectionLost) || st.error().Is(mqtt::ErrNotConnected)) return Fail(ErrConnectionLost);
  return st;
}

namespace {

// The error text of a failed subscription request: none ("<nil>") after a time-out.
std::string SubscriptionError(const Error& e, const std::string& topic) {
  if (e.Is(mqtt::ErrNoAnswer)) return "<nil>";
  if (e.Is(mqtt::ErrSubscriptionRefused)) return fmt::format("subscription refused by the broker: topic {}", topic);
  if (e.Is(mqtt::ErrConnectionLost)) return ErrConnectionLost.message();
  return e.message();
}

}  // namespace

void Connection::Subscribe(const std::string& topic, MessageHandler handler) {
  auto client = CurrentClient();
  // Without a client the handler is not remembered. MqttNew also clears the handlers, so a
  // subscription has to be made again after each new connection.
  if (!client) return;
  {
    MutexLock lock(shared_->mu);
    shared_->handlers[topic] = std::move(handler);  // in place before the first message can come
  }
  if (auto st = client->Subscribe(topic, 1, handshakeTimeout()); !st) {
    {
      MutexLock lock(shared_->mu);
      shared_->handlers.erase(topic);
    }
    log_.Error("Subscribe topic:{} failed, error: {}", topic, SubscriptionError(st.error(), topic));
  }
}

void Connection::Unsubscribe(const std::string& topic) {
  auto client = CurrentClient();
  if (!client) return;
  {
    MutexLock lock(shared_->mu);
    // Removed before the broker is asked, so messages arriving during the request are no longer
    // queued. Copies already in the delivery queue still run, and a failed request does not bring
    // the handler back.
    shared_->handlers.erase(topic);
  }
  if (auto st = client->Unsubscribe(topic, handshakeTimeout()); !st) {
    log_.Error("Unsubscribe topic:{} failed, error: {}", topic, SubscriptionError(st.error(), topic));
  }
}

Status Connection::Ctrl(int code) {
  {
    MutexLock lock(shared_->mu);
    // The queue opens when Handle starts. With an empty broker list Handle returns before that,
    // and the answer stays ErrServiceBusy.
    if (!events_open_ || nextEvents_.size() >= 5) return Fail(ErrServiceBusy);
    nextEvents_.push_back(code);
  }
  shared_->cv.notify_all();
  return {};
}

// The answer can be out of date at once, as another thread may take the last place, so the result
// of Ctrl still has to be checked.
Status Connection::CtrlRoom() const {
  MutexLock lock(shared_->mu);
  if (!events_open_ || nextEvents_.size() >= 5) return Fail(ErrServiceBusy);
  return {};
}

std::optional<std::string> Connection::GetBrokerInfo() const {
  MutexLock lock(shared_->mu);
  if (!mqttClient_) return std::nullopt;
  return broker_url_;
}

// This goes back to 0 when NextBroker runs past the last broker.
int64_t Connection::GetCurrentBrokerIdx() const { return brokerID_.load(); }

std::string Connection::status() const {
  MutexLock lock(shared_->mu);
  return status_;
}

std::vector<BrokerConfiguration> Connection::Brokers() const {
  MutexLock lock(shared_->mu);
  return cfg_.BrokerList;
}

std::shared_ptr<mqtt::Client> Connection::CurrentClient() const {
  MutexLock lock(shared_->mu);
  return mqttClient_;
}

void Connection::SetStatus(std::string_view word, bool notify) {
  {
    MutexLock lock(shared_->mu);
    status_ = word;
    for (BrokerConfiguration& b : cfg_.BrokerList) {
      // With brokerID_ at 0 no entry matches, because broker IDs are not 0; then only status_
      // changes.
      if (b.ID != brokerID_.load()) continue;
      b.Status = word;
      if (word == kStatusConnected) b.LastConnectedTime = RuntimeTime();
    }
  }
  // Called without the lock, so the callback may use members that take it, such as Send or
  // Subscribe.
  if (notify && userOnstatus_) userOnstatus_(StatusCode(word));
}

void Connection::DisconnectClient(std::chrono::milliseconds quiesce) {
  // The lock is not held during the disconnect, because the client's threads take it in Wake and
  // Receive.
  if (auto client = CurrentClient()) client->Disconnect(quiesce);
}

// --- the handler thread ---

void Connection::Handle() {
  if (cfg_.BrokerList.empty()) {
    log_.Info("broker list empty");
    return;
  }
  {
    MutexLock lock(shared_->mu);
    nextEvents_.clear();
    events_open_ = true;
  }
  int code = 0;
  // While the link is up, a pass only waits out another period. A loss or an event sets the status
  // to disconnect, which makes the next pass create a new client.
  while (!ctx_.Done()) {
    if (status() != kStatusConnected) {
      if (auto st = MqttNew(code); !st) {
        if (st.error().Is(errBrokerAtLast)) {
          log_.Info("all broker connection failed, error:{}", st.error());
          return;  // the facade starts over with a new registration
        }
        log_.Error("mqtt client init failed, error:{}", st.error());
        if (!ctx_.SleepFor(opts_.init_retry_pause)) return;
        // The code has served its purpose in NextBroker. Kept at 2 it would skip another broker
        // after each failure, and kept at 3 the failures would not count as retries.
        code = 0;
        continue;
      }
      Connect(CurrentClient());
      code = 0;
    }
    auto next = WaitPeriod(CurrentClient(), code);
    if (!next) return;
    code = *next;
  }
}

void Connection::Connect(const std::shared_ptr<mqtt::Client>& client) {
  SetStatus(kStatusConnecting, true);
  {
    MutexLock lock(shared_->mu);
    LastConnectTime_ = RuntimeTime();
  }
  client->Connect();
  auto done = [&] { return client->HandshakeState() != mqtt::Handshake::kPending; };
  // Each slice ends early once the handshake is decided: with a time-out of 30, an answer after
  // 2.5 seconds ends the third slice. Events posted meanwhile do not cut the wait short;
  // WaitPeriod picks them up afterwards.
  for (int slice = 0; slice < cfg_.HandshakeTimeout && !ctx_.Done() && !done(); ++slice) {
    MutexLock lock(shared_->mu);
    shared_->cv.wait_for(shared_->mu, ctx_.Token(), opts_.second, done);
  }
  switch (client->HandshakeState()) {
    case mqtt::Handshake::kPending:
      log_.Error("mqtt connect failure, error: timeout");
      // A handshake given up on must not complete behind the handler's back.
      client->Disconnect(std::chrono::milliseconds(0));
      SetStatus(kStatusConnectFailure, true);
      break;
    case mqtt::Handshake::kFailed:
      log_.Error("mqtt connect failure, error:{}", client->HandshakeError());
      SetStatus(kStatusConnectFailure, true);
      break;
    case mqtt::Handshake::kDone:
      log_.Info("[connection callback], state: connected");
      SetStatus(kStatusConnected, true);
      break;
  }
}

std::optional<int> Connection::WaitPeriod(const std::shared_ptr<mqtt::Client>& client, int code) {
  auto deadline = std::chrono::steady_clock::now() + opts_.second * cfg_.RetryInterval;
  while (true) {
    UniqueMutexLock lock(shared_->mu);
    const bool woken = shared_->cv.wait_until(shared_->mu, ctx_.Token(), deadline, [&]() ORVEL_REQUIRES(shared_->mu) {
      return !nextEvents_.empty() || (client && client->LostPending());
    });
    // Checked first, so a stop wins over a queued event and over the timer.
    if (ctx_.Done()) return std::nullopt;
    if (!woken) return code;  // the timer
    // A loss is handled before any queued event. The event stays in the queue and is taken on the
    // next turn of the loop.
    if (client && client->TakeLost()) {
      lock.Unlock();
      if (const Error why = client->EndError(); why.Is(mqtt::ErrPingTimeout) || why.Is(mqtt::ErrWriteTimeout)) {
        log_.Warn("broker link silent, connection cut: {}", why);
      }
      log_.Info("[connection callback], state: disconnected");
      SetStatus(kStatusDisconnect, true);
      // The deadline is left alone: with an interval of 10 seconds, a link lost 4 seconds into the
      // period is retried after 6 more.
      continue;  // the next attempt waits for the running timer
    }
    const int event = nextEvents_.front();
    nextEvents_.pop_front();
    lock.Unlock();
    // The death message needs the link, so it goes out before the disconnect. The lock is already
    // released because the function may call Send, which takes it.
    if (ndeathFunc_) (void)ndeathFunc_();  // a death that cannot be sent is left to the will
    SetStatus(kStatusDisconnect, true);
    DisconnectClient(opts_.event_quiesce);
    code = event;
    // Code 1 turns into 2 and waits a fresh interval before it is returned. An event arriving in
    // that time replaces it: a 3 returns at once and keeps the same broker, another 1 restarts the
    // wait.
    if (code != 1) return code;
    log_.Warn("next broker after {} seconds", cfg_.RetryInterval);
    code = 2;
    deadline = std::chrono::steady_clock::now() + opts_.second * cfg_.RetryInterval;
  }
}

size_t Connection::NextBroker(int code) {
  const auto& list = cfg_.BrokerList;  // IDs never change; runtime fields are not read here
  size_t i = 0;
  while (i < list.size() && (brokerID_ == 0 || list[i].ID != brokerID_)) ++i;
  // Reached when no broker is chosen yet; the code is ignored then. Handle has made sure that the
  // list is not empty.
  if (i == list.size()) {
    brokerID_ = list[0].ID;
    return 0;
  }
  if (code == 3) return i;
  // The first try is not counted. With RetryTimes at 2, the calls that follow raise the count to 1
  // and 2, and the next one moves on, which makes three tries. Only moving on resets the count; a
  // successful connection does not.
  if (retryCount_ >= cfg_.RetryTimes || code == 2) {
    retryCount_ = 0;
    if (i + 1 == list.size()) {
      // Clearing the ID makes a later Start on this object begin with the first broker again.
      brokerID_ = 0;
      if (resetAgent_) resetAgent_->Post();  // not again while one is pending
      return kPastLast;
    }
    brokerID_ = list[i + 1].ID;
    return i + 1;
  }
  log_.Warn("broker id:{} retry count:{}", brokerID_.load(), retryCount_);
  ++retryCount_;
  return i;
}

Status Connection::MqttNew(int code) {
  const size_t i = NextBroker(code);
  if (i == kPastLast) return Fail(errBrokerAtLast);
  BrokerConfiguration b;
  {
    MutexLock lock(shared_->mu);
    b = cfg_.BrokerList[i];
  }
  log_.Debug("start broker:{} => {}:{}", b.ID, b.Server, b.Port);

  // The callbacks capture the shared block and not this object, since a client's thread may still
  // call them after the connection is gone. The client ID, TLS settings and will are filled in
  // below.
  mqtt::Client::Options o{.host = b.Server,
                          .port = b.Port,
                          .client_id = {},
                          .protocol = mqtt::Protocol::kV311,
                          .keep_alive_sec = KeepAlive(b.KeepAliveSec),
                          .ping_wait = opts_.ping_wait,
                          .write_wait = handshakeTimeout(),
                          .user_name = b.UserName,
                          .password = b.Password,
                          .tls = nullptr,
                          .will = std::nullopt,
                          .wake = [s = shared_] { s->Wake(); },
                          .on_message = [s = shared_](Message m) { s->Receive(m); },
                          .on_log = nullptr};
  std::string url;
  if (b.CertificateOverTLS) {
    url = fmt::format("ssl://{}:{}", b.Server, b.Port);
    auto tls = GetTLS({.server = b.Server,
                       .certificate = b.Certificate,
                       .privateKey = b.PrivateKey,
                       .ca = b.CA,
                       .tlsVersion = b.TLSVersion,
                       .insecureSkipVerify = b.InsecureSkipVerify},
                      log_);
    // Handle pauses and tries again with code 0, so a broker with unusable TLS settings uses up
    // its retries and is then passed over.
    if (!tls) return Fail(Errorf("get tls config for broker:{} failed, error:{}", b.ID, tls.error()));
    o.tls = std::move(*tls);
  } else {
    url = fmt::format("tcp://{}:{}", b.Server, b.Port);
  }
  o.client_id = b.ClientID.empty() ? NewUUID() : b.ClientID;
  log_.Debug("mqtt clientID: {}", o.client_id);

  if (renewNdeathFunc_) {
    RenewNdeathInfo info = renewNdeathFunc_();  // advances the birth-death sequence
    std::string bytes;
    if (!info.payload.SerializeToString(&bytes)) {
      // The client is still made, only without a will.
      log_.Error("generate ndeath(will) message failed, error:{}", "the payload cannot be serialised");
    } else {
      o.will = mqtt::Will{.topic = std::move(info.topic), .payload = std::move(bytes)};
    }
  }

  auto made = mqtt::Client::New(std::move(o));
  if (!made) return Fail(made.error());
  std::shared_ptr<mqtt::Client> old;
  {
    MutexLock lock(shared_->mu);
    // Client, handlers, URL and QoS change under one lock, so other threads see them as one set.
    // The old client is kept in a local because ending it under the lock could deadlock with its
    // threads, which take the same lock.
    old = std::exchange(mqttClient_, std::shared_ptr<mqtt::Client>(std::move(*made)));
    shared_->handlers.clear();  // subscriptions belong to a client: a new one starts with none
    broker_url_ = url;
    qos_ = b.Qos.value_or(1);
  }
  return {};  // `old` ends here, outside the lock
}

// --- the delivery thread ---

void Connection::Deliver(const Context& ctx) {
  while (true) {
    // What was queued before the end is still handed out.
    std::optional<std::pair<MessageHandler, Message>> next = shared_->deliveries.Pop(ctx);
    if (!next) return;
    auto& item = *next;
    // An exception leaving the thread function would terminate the process, so a failing handler
    // costs only its own message.
    try {
      if (item.first) item.first(item.second);
    } catch (const std::exception& e) {
      log_.Error("message handler of {} failed: {}", item.second.topic, e.what());
    } catch (...) {
      log_.Error("message handler of {} failed", item.second.topic);
    }
  }
}

}  // namespace orvel::sdk::sparkplugb
