/*
 * Plays a Sparkplug host over MQTT: it publishes the host's state, sends commands and metric
 * writes to nodes, and records every message that arrives. The client library's thread runs the
 * static callbacks, which update the shared members under mu_ and signal changed_, while the
 * caller's thread waits on changed_ with a time limit. Connect must succeed before anything is
 * published, since it starts that thread. Command and Write note the length of the message log
 * before they publish and search only from there, so older data is not taken for the answer. The
 * helpers at the top convert values between text and Sparkplug datatypes.
 */
#include "platform/vrk-host/sim_host.h"

#include <mosquitto.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvel::platform::vrkhost {
namespace {

using sdk::sparkplugb::Payload_Metric;
using sdk::sparkplugb::Payload_PropertyValue;

// The Sparkplug B datatypes by number; the index is the number.
constexpr std::array<std::string_view, 22> kDatatypes = {
    "Unknown", "Int8",  "Int16",  "Int32",    "Int64",       "UInt8",          "UInt16", "UInt32",
    "UInt64",  "Float", "Double", "Boolean",  "String",      "DateTime",       "Text",   "UUID",
    "DataSet", "Bytes", "File",   "Template", "PropertySet", "PropertySetList"};

// Written as a JSON string, so quotes and line breaks are escaped and the text stays on one line.
// Invalid UTF-8 is replaced, where the default handler would throw.
std::string Quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xff prints as "ff" and not as a negative
  // number.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Int8, Int16 and Int32 travel in an unsigned 32-bit field, so they are narrowed back to their own
// width before printing: an Int8 carried as 4294967295 or as 255 prints -1 either way.
std::string MetricValue(const Payload_Metric& m) {
  if (m.is_null()) return "null";
  switch (m.value_case()) {
    case Payload_Metric::kIntValue:
      switch (m.datatype()) {
        case 1:
          return std::to_string(static_cast<int8_t>(m.int_value()));
        case 2:
          return std::to_string(static_cast<int16_t>(m.int_value()));
        case 3:
          return std::to_string(static_cast<int32_t>(m.int_value()));
        default:
          return std::to_string(m.int_value());
      }
    case Payload_Metric::kLongValue:
      return m.datatype() == 4 ? std::to_string(static_cast<int64_t>(m.long_value())) : std::to_string(m.long_value());
    case Payload_Metric::kFloatValue:
      return fmt::format("{}", m.float_value());
    case Payload_Metric::kDoubleValue:
      return fmt::format("{}", m.double_value());
    case Payload_Metric::kBooleanValue:
      return m.boolean_value() ? "true" : "false";
    case Payload_Metric::kStringValue:
      return Quoted(m.string_value());
    case Payload_Metric::kBytesValue:
      return "0x" + Hex(m.bytes_value());
    case Payload_Metric::VALUE_NOT_SET:
      return "(none)";
    default:
      return "(other)";
  }
}

// Only type 3 (Int32) is turned back into a signed number. A value that is not set prints
// "(other)" here, whereas MetricValue prints "(none)".
std::string PropertyValue(const Payload_PropertyValue& v) {
  if (v.is_null()) return "null";
  switch (v.value_case()) {
    case Payload_PropertyValue::kIntValue:
      return v.type() == 3 ? std::to_string(static_cast<int32_t>(v.int_value())) : std::to_string(v.int_value());
    case Payload_PropertyValue::kLongValue:
      return std::to_string(v.long_value());
    case Payload_PropertyValue::kFloatValue:
      return fmt::format("{}", v.float_value());
    case Payload_PropertyValue::kDoubleValue:
      return fmt::format("{}", v.double_value());
    case Payload_PropertyValue::kBooleanValue:
      return v.boolean_value() ? "true" : "false";
    case Payload_PropertyValue::kStringValue:
      return Quoted(v.string_value());
    default:
      return "(other)";
  }
}

template <class T>
[[nodiscard]] Result<T> ParseNumber(const std::string& text, const std::string& type) {
  T v{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be used and fit T: "12x" stops before the x, "300" is out of range for
  // UInt8, and "-1" is refused for the unsigned types, as are leading spaces and a plus sign.
  if (ec != std::errc() || p != end || text.empty()) {
    return Fail(Errorf("value {} is not a valid {}", Quoted(text), type));
  }
  return v;
}

// Sets the value of `m` from `text` read as the datatype m.datatype().
[[nodiscard]] Status SetValue(Payload_Metric& m, const std::string& type, const std::string& text) {
  // The argument serves only to choose T; its value is ignored. Types of 8 bytes go into the long
  // field and narrower ones into the int field: Int8 "-1" is widened to 64 bits and stored as
  // 4294967295, which MetricValue turns back into -1.
  auto set_int = [&]<class T>(T) -> Status {
    auto v = ParseNumber<T>(text, type);
    if (!v) return Fail(v.error());
    if constexpr (sizeof(T) == 8) {
      m.set_long_value(static_cast<uint64_t>(*v));
    } else {
      // Signed values go out as their 32-bit two's complement.
      m.set_int_value(static_cast<uint32_t>(static_cast<int64_t>(*v)));
    }
    return {};
  };
  switch (m.datatype()) {
    case 1:
      return set_int(int8_t{});
    case 2:
      return set_int(int16_t{});
    case 3:
      return set_int(int32_t{});
    case 4:
      return set_int(int64_t{});
    case 5:
      return set_int(uint8_t{});
    case 6:
      return set_int(uint16_t{});
    case 7:
      return set_int(uint32_t{});
    case 8:
      return set_int(uint64_t{});
    case 9:
    case 10: {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      // The end check refuses trailing text, and isfinite refuses "inf", "nan" and overflow such
      // as "1e999". Unlike ParseNumber, strtod accepts leading white space and a plus sign.
      if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) {
        return Fail(Errorf("value {} is not a valid {}", Quoted(text), type));
      }
      if (m.datatype() == 9) {
        m.set_float_value(static_cast<float>(v));
      } else {
        m.set_double_value(v);
      }
      return {};
    }
    case 11:
      if (text != "true" && text != "false") return Fail(Errorf("value {} is not true or false", Quoted(text)));
      m.set_boolean_value(text == "true");
      return {};
    case 12:
    case 14:
      m.set_string_value(text);
      return {};
    case 17: {
      std::string bytes;
      // Two digits make one byte, so "0aff" gives 0x0a and 0xff. Empty text passes and writes zero
      // bytes. The "0x" prefix that MetricValue prints is not accepted, because the parse of that
      // pair stops at the x.
      if (text.size() % 2 != 0) return Fail(Errorf("value {} is not hexadecimal bytes", Quoted(text)));
      for (size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (ec != std::errc() || p != text.data() + i + 2) {
          return Fail(Errorf("value {} is not hexadecimal bytes", Quoted(text)));
        }
        bytes.push_back(static_cast<char>(byte));
      }
      m.set_bytes_value(bytes);
      return {};
    }
    // Reached for datatypes that have a name in kDatatypes but no text form here, such as DateTime
    // and DataSet.
    default:
      return Fail(Errorf("datatype {} cannot be written", type));
  }
}

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void AddProperty(Payload_Metric& m, const std::string& key, const std::string& value) {
  // Keys and values are parallel lists matched by index, so each key must be added together with
  // its value. Type 12 is String.
  auto* props = m.mutable_properties();
  props->add_keys(key);
  auto* v = props->add_values();
  v->set_type(12);
  v->set_string_value(value);
}

}  // namespace

SimHost::SimHost(Options opts) : opts_(std::move(opts)) {
  mosquitto_lib_init();
  // A null id lets the library make one up, which requires the clean session. The object itself is
  // passed as user data, and the static callbacks get it back as `self`.
  m_ = mosquitto_new(nullptr, true, this);
  // The failure is kept as a null m_, which Connect reports and the destructor checks.
  if (m_ == nullptr) return;
  mosquitto_connect_callback_set(m_, &SimHost::OnConnect);
  mosquitto_subscribe_callback_set(m_, &SimHost::OnSubscribe);
  mosquitto_publish_callback_set(m_, &SimHost::OnPublish);
  mosquitto_message_callback_set(m_, &SimHost::OnMessage);
}

// The client's thread has to be gone before the client is destroyed and before the members its
// callbacks use. Since this disconnect is an orderly one, the broker drops the will, so a host
// that should be seen offline needs Online(false) first.
SimHost::~SimHost() {
  if (m_ == nullptr) return;
  mosquitto_disconnect(m_);
  if (loop_started_) mosquitto_loop_stop(m_, true);
  mosquitto_destroy(m_);
}

// Succeeds only once every subscription has been answered, not merely when the connection is up,
// so that a reply to the first command is not missed. TLS and the will are set before connecting
// because both are used while the connection is made.
Status SimHost::Connect(std::chrono::milliseconds limit) {
  if (m_ == nullptr) return Fail(Error::New("cannot make an MQTT client"));
  if (int rc = mosquitto_tls_set(m_, opts_.ca.c_str(), nullptr, opts_.cert.c_str(), opts_.key.c_str(), nullptr);
      rc != MOSQ_ERR_SUCCESS) {
    return Fail(Errorf("TLS settings refused: {}", mosquitto_strerror(rc)));
  }
  if (opts_.offline_will) {
    // The timestamp is fixed now, not when the broker sends the will. Being retained, the will
    // replaces the retained online state.
    const std::string off = fmt::format(R"({{"online":false,"timestamp":{}}})", NowMs());
    mosquitto_will_set(m_, StateTopic().c_str(), static_cast<int>(off.size()), off.data(), 1, true);
  }
  // The TCP connection is made here, so a refused one ends the call at once. The
  // asynchronous connect leaves it to the client's thread, which with TLS takes a refused
  // connection for a handshake under way and retries it without a pause, for as long as
  // the wait below lasts. The TLS handshake itself still runs on that thread.
  if (int rc = mosquitto_connect(m_, opts_.host.c_str(), opts_.port, 60); rc != MOSQ_ERR_SUCCESS) {
    return Fail(Errorf("cannot connect to {}:{}: {}", opts_.host, opts_.port,
                       rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
  }
  if (int rc = mosquitto_loop_start(m_); rc != MOSQ_ERR_SUCCESS) {
    return Fail(Errorf("cannot start the MQTT client: {}", mosquitto_strerror(rc)));
  }
  // Set only after the thread has started, because the destructor stops the thread on the strength
  // of this flag.
  loop_started_ = true;
  // One subscription for the group plus one for each extra filter: two extra filters make three
  // answers to wait for.
  const size_t wanted = opts_.more_filters.size() + 1;
  std::unique_lock lock(mu_);
  // A refusal by the broker sets connect_rc_ above 0 and ends the wait early. The predicate is
  // then true, so the refusal is tested again after it.
  if (!changed_.wait_for(lock, limit, [&] { return subscribed_ >= wanted || connect_rc_ > 0; }) || connect_rc_ > 0) {
    return Fail(Errorf("no connection to {}:{} within {} ms{}", opts_.host, opts_.port, limit.count(),
                       connect_rc_ > 0 ? std::string(": ") + mosquitto_connack_string(connect_rc_) : ""));
  }
  return {};
}

Status SimHost::Online(bool online) { return State(fmt::format(R"({{"online":{},"timestamp":{}}})", online, NowMs())); }

// The text is stored before it is published, so that OnConnect can send it again after a
// reconnect, when the will may have announced the host offline. The lock is released first because
// Publish takes mu_ itself.
Status SimHost::State(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    state_ = text;
  }
  return Publish(StateTopic(), text, true);
}

// Sends with QoS 1 and waits for the broker's acknowledgement. It must not be called from
// on_message, which runs on the client's thread: that thread would be waiting for an
// acknowledgement only it can receive.
Status SimHost::Publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  if (int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
      rc != MOSQ_ERR_SUCCESS) {
    return Fail(Errorf("publish on {} failed: {}", topic, mosquitto_strerror(rc)));
  }
  std::unique_lock lock(mu_);
  // The acknowledgement may arrive before this wait begins; OnPublish has then already stored the
  // id and the predicate finds it at once. Erasing it keeps it from matching a later message,
  // since ids are reused.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return acked_.erase(mid) > 0; })) {
    return Fail(Errorf("publish on {} not acknowledged", topic));
  }
  return {};
}

// Three outcomes: an error when the command could not be published, an empty optional when no
// answer came within the limit, and otherwise the answer.
Result<std::optional<Answer>> SimHost::Command(const std::string& node, const std::string& name,
                                               const CommandArgs& args, std::chrono::milliseconds limit) {
  Payload p;
  p.set_timestamp(NowMs());
  auto* m = p.add_metrics();
  m->set_name(name);
  m->set_timestamp(NowMs());
  m->set_datatype(11);
  m->set_boolean_value(args.value);
  AddProperty(*m, "taskId", args.task_id);
  // Left out altogether when not given, which a node can tell from an empty text.
  if (args.data) AddProperty(*m, "data", *args.data);
  // Taken before publishing, because the node's reply can arrive while Publish is still waiting
  // for its acknowledgement.
  const size_t mark = Mark();
  if (auto st = Publish(NodeTopic("NCMD", node), p.SerializeAsString()); !st) return Fail(st.error());
  // With a task id, data messages that carry the metric under another id are passed over. Without
  // one, the first message with the metric counts.
  auto answer = WaitMetric(NodeTopic("NDATA", node), name, mark, limit, [&](const Payload_Metric& metric) {
    return args.task_id.empty() || AnswerOf(metric).task_id == args.task_id;
  });
  if (!answer) return std::optional<Answer>();
  // WaitMetric returns the whole payload, so the metric is looked up in it again.
  for (const auto& metric : answer->metrics()) {
    if (metric.name() == name) return std::optional<Answer>(AnswerOf(metric));
  }
  return std::optional<Answer>();
}

Result<std::optional<Payload>> SimHost::Write(const std::string& node, const std::string& metric,
                                              const std::string& type, const std::string& value,
                                              std::chrono::milliseconds limit) {
  const uint32_t datatype = DatatypeNumber(type);
  if (datatype == 0) return Fail(Errorf("unknown datatype {}", Quoted(type)));
  Payload p;
  p.set_timestamp(NowMs());
  auto* m = p.add_metrics();
  m->set_name(metric);
  m->set_timestamp(NowMs());
  m->set_datatype(datatype);
  // A value that does not fit the datatype ends the call before anything is sent.
  if (auto st = SetValue(*m, type, value); !st) return Fail(st.error());
  const size_t mark = Mark();
  if (auto st = Publish(NodeTopic("NCMD", node), p.SerializeAsString()); !st) return Fail(st.error());
  // No match function is given, so the first later message with this metric is returned, whatever
  // value it holds.
  return WaitMetric(NodeTopic("NDATA", node), metric, mark, limit);
}

// Returns copies made under the lock, so the caller can read them while the client's thread goes
// on adding messages.
std::vector<std::string> SimHost::Raw(const std::string& topic) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [t, p] : messages_) {
    if (t == topic) out.push_back(p);
  }
  return out;
}

// Payloads that do not parse are left out, so positions here can differ from those in Raw. The
// lock is taken inside Raw and must not be held here.
std::vector<Payload> SimHost::On(const std::string& topic) const {
  std::vector<Payload> out;
  for (const std::string& text : Raw(topic)) {
    if (Payload p; p.ParseFromString(text)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> SimHost::Topics() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [t, p] : messages_) out.push_back(t);
  return out;
}

// The index the next message will get. It stays meaningful because messages are only appended.
size_t SimHost::Mark() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

// Counts from the start of the log, not from a mark, so n includes messages received before the
// call.
bool SimHost::WaitCount(const std::string& topic, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const auto& [t, p] : messages_) count += t == topic ? 1 : 0;
    return count >= n;
  });
}

// `match` runs with mu_ held, so it must not call a method that takes the lock.
std::optional<Payload> SimHost::WaitMetric(const std::string& topic, const std::string& name, size_t mark,
                                           std::chrono::milliseconds limit,
                                           const std::function<bool(const Payload_Metric&)>& match) const {
  std::optional<Payload> found;
  // Kept outside the predicate so that each message is examined once, however often the wait
  // wakes. With a mark of 5, messages 0 to 4 are never looked at.
  size_t next = mark;
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] {
    for (; next < messages_.size() && !found; ++next) {
      if (messages_[next].first != topic) continue;
      Payload p;
      if (!p.ParseFromString(messages_[next].second)) continue;
      for (const auto& m : p.metrics()) {
        if (m.name() == name && (!match || match(m))) {
          // The loop runs over the metrics of p, so it has to be left as soon as p is moved from.
          found = std::move(p);
          break;
        }
      }
    }
    return found.has_value();
  });
  return found;
}

// An empty result means no message on the topic. "?" means the latest one is not a JSON object or
// has no text under the key; a boolean member such as "online" gives "?" too.
std::string SimHost::LastMember(const std::string& topic, const std::string& key) const {
  const auto texts = Raw(topic);
  if (texts.empty()) return "";
  const auto j = nlohmann::json::parse(texts.back(), nullptr, false);
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "?";
}

std::string SimHost::Describe(const std::string& topic, const std::string& payload) {
  Payload p;
  // Takes care of payloads that are not Sparkplug, such as the JSON of the state topic when it
  // does not parse as one.
  if (!p.ParseFromString(payload)) return fmt::format("{} {}\n", topic, Quoted(payload));
  std::string out = topic + (p.has_seq() ? fmt::format(" seq={}", p.seq()) : std::string(" seq=-")) + "\n";
  for (const auto& m : p.metrics()) {
    out += fmt::format("  {} {} {}", Quoted(m.name()), DatatypeName(m.datatype()), MetricValue(m));
    if (m.has_properties()) {
      std::string props;
      const auto& ps = m.properties();
      for (int i = 0; i < ps.keys_size(); ++i) {
        if (!props.empty()) props += ' ';
        // A key without a matching value prints "-" instead of reading past the end of the values.
        props += ps.keys(i) + "=" + (i < ps.values_size() ? PropertyValue(ps.values(i)) : std::string("-"));
      }
      out += " {" + props + "}";
    }
    out += '\n';
  }
  return out;
}

// Properties that are absent leave the defaults of Answer, and unknown keys are ignored. The code
// is carried unsigned, so 4294967295 becomes -1.
Answer SimHost::AnswerOf(const Payload_Metric& metric) {
  Answer a;
  a.value = metric.has_boolean_value() && metric.boolean_value();
  const auto& ps = metric.properties();
  for (int i = 0; i < ps.keys_size() && i < ps.values_size(); ++i) {
    const auto& v = ps.values(i);
    if (ps.keys(i) == "code") a.code = static_cast<int32_t>(v.int_value());
    if (ps.keys(i) == "status") a.status = v.string_value();
    if (ps.keys(i) == "taskId") a.task_id = v.string_value();
    if (ps.keys(i) == "data") a.data = v.string_value();
  }
  return a;
}

uint32_t SimHost::DatatypeNumber(const std::string& name) {
  // Starts at 1 so that "Unknown" gives 0, like a name not in the table. Case matters: "int32" is
  // not found.
  for (size_t i = 1; i < kDatatypes.size(); ++i) {
    if (kDatatypes[i] == name) return static_cast<uint32_t>(i);
  }
  return 0;
}

// Runs the conversion Write uses on a throwaway metric, so a bad value can be refused before any
// connection is made.
Status SimHost::CheckValue(const std::string& type, const std::string& value) {
  const uint32_t datatype = DatatypeNumber(type);
  if (datatype == 0) return Fail(Errorf("unknown datatype {}", Quoted(type)));
  Payload_Metric m;
  m.set_datatype(datatype);
  return SetValue(m, type, value);
}

std::string SimHost::DatatypeName(uint32_t number) {
  // Numbers beyond the table, from 22 on, are shown as "Unknown".
  return std::string(number < kDatatypes.size() ? kDatatypes[number] : kDatatypes[0]);
}

// Runs on every connection, reconnects included. With a clean session the broker forgets the
// subscriptions, so they are made here and not in Connect.
void SimHost::OnConnect(mosquitto* m, void* self, int rc) {
  auto* h = static_cast<SimHost*>(self);
  std::optional<std::string> state;
  {
    std::lock_guard lock(h->mu_);
    h->connect_rc_ = rc;
    state = h->state_;
  }
  // Comes before the check of rc so that a refusal also wakes Connect.
  h->changed_.notify_all();
  if (rc != 0) return;
  // Queued without waiting: a callback of the client never blocks.
  if (state) {
    mosquitto_publish(m, nullptr, h->StateTopic().c_str(), static_cast<int>(state->size()), state->data(), 1, true);
  }
  mosquitto_subscribe(m, nullptr, ("spBv1.0/" + h->opts_.group + "/#").c_str(), 1);
  for (const std::string& f : h->opts_.more_filters) mosquitto_subscribe(m, nullptr, f.c_str(), 1);
}

void SimHost::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* h = static_cast<SimHost*>(self);
  {
    std::lock_guard lock(h->mu_);
    // Grows again with each reconnect, which is why Connect compares with >= and not for equality.
    ++h->subscribed_;
  }
  h->changed_.notify_all();
}

// With QoS 1 the library calls this once the broker has acknowledged the message, which is what
// Publish waits for.
void SimHost::OnPublish(mosquitto*, void* self, int mid) {
  auto* h = static_cast<SimHost*>(self);
  {
    std::lock_guard lock(h->mu_);
    h->acked_.insert(mid);
  }
  h->changed_.notify_all();
}

void SimHost::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* h = static_cast<SimHost*>(self);
  std::string topic = msg->topic;
  // The library frees the message after the callback, so it is copied. The explicit length keeps
  // zero bytes, which binary payloads contain.
  std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  {
    std::lock_guard lock(h->mu_);
    h->messages_.emplace_back(topic, payload);
  }
  h->changed_.notify_all();
  // Called after mu_ is released, so the handler may read the log through Raw or On, which take
  // that lock.
  if (h->opts_.on_message) h->opts_.on_message(topic, payload);
}

}  // namespace orvel::platform::vrkhost
