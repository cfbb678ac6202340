/*
 * Takes the node's command messages from raw bytes to answers. HandleMessage decodes a message,
 * turns each metric into a Request and passes it to Ncmd, which either writes a metric or runs a
 * command from the table. The resulting Answer then decides what follows: a write ends the
 * message, an ordinary answer is queued, and one with an After is published before After runs. The
 * dispatcher reaches the rest of the node only through the callbacks in Node.
 */
#include "remote-agent-sdk/internal/agent/command/ncmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/text_forms.h"
#include "remote-agent-sdk/internal/agent/metric/sparkplugb/form_metric.h"

namespace orvel::sdk::agent::command {

namespace {

using PropertyValue = sparkplugb::Payload_PropertyValue;

// The text of a property value; "" when it holds anything else.
std::string PropertyText(const PropertyValue& v) {
  // Reading string_value on another kind would give an empty text as well; the check makes that
  // outcome explicit.
  return v.value_case() == PropertyValue::kStringValue ? v.string_value() : std::string();
}

// "[{name:... datatype:... ...} ...]": the requests for the log line.
std::string MetricsText(const sparkplugb::Payload& p) {
  std::vector<std::string> items;
  items.reserve(p.metrics_size());
  for (const auto& m : p.metrics()) {
    std::string& item = items.emplace_back("{");
    item.append(m.ShortDebugString()).append("}");
  }
  return ListText(items);
}

}  // namespace

// Two task ids are read on purpose: TaskID is the last one and goes to the command, AnswerTaskID
// is the first and goes into the answer. With t1 and then t2, the command sees t2 and the answer
// carries t1.
Request ReadRequest(const SchemaMetric& m) {
  Request r;
  r.Metric = m;
  r.Value = m.value_case() == SchemaMetric::kBooleanValue && m.boolean_value();
  if (!m.has_properties()) return r;
  const auto& props = m.properties();
  // Keys beyond the values have no value and count as absent.
  const int n = std::min(props.keys_size(), props.values_size());
  bool answerTaskSeen = false;
  for (int i = 0; i < props.keys_size(); ++i) {
    const std::string& key = props.keys(i);
    // The first "taskId" key settles the answer's id even when it has no value, so a later one
    // cannot fill it in.
    if (key == kPropTaskID && !answerTaskSeen) {
      answerTaskSeen = true;
      if (i < n) r.AnswerTaskID = PropertyText(props.values(i));
    }
    // The loop runs over all keys, not just the first n, so that the check above sees each
    // "taskId"; keys without a value stop here and leave earlier data in place.
    if (i >= n) continue;
    if (key == kPropData) {
      r.Data = PropertyText(props.values(i));
    } else if (key == kPropTaskID) {
      r.TaskID = PropertyText(props.values(i));
    }
  }
  return r;
}

Result<std::vector<Request>> DecodeRequests(std::string_view payload) {
  sparkplugb::Payload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return Fail(ErrDecodePayload);
  std::vector<Request> out;
  out.reserve(p.metrics_size());
  for (const auto& m : p.metrics()) out.push_back(ReadRequest(m));
  return out;
}

std::string ValueWithKind(const metric::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return fmt::format("bool({})", x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return fmt::format("string({})", Quote(x));
        } else if constexpr (std::is_same_v<T, metric::Bytes>) {
          std::vector<std::string> bytes;
          for (std::uint8_t b : x) bytes.push_back(fmt::format("0x{:x}", b));
          // The doubled braces print as literal ones around the joined list, so the bytes 1 and
          // 0xab become []byte{0x1, 0xab}.
          return fmt::format("[]byte{{{}}}", fmt::join(bytes, ", "));
        } else if constexpr (std::is_same_v<T, float>) {
          return fmt::format("float32({})", x);
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("float64({})", x);
        } else {
          constexpr const char* kNames[] = {"int8", "int16", "int32", "int64"};
          constexpr const char* kUnsigned[] = {"uint8", "uint16", "uint32", "uint64"};
          // The name is picked by size and signedness: a four-byte signed value gets index 2 and
          // prints as int32.
          constexpr int idx = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
          // int8 and uint8 would print as characters: widen first.
          if constexpr (std::is_signed_v<T>) {
            return fmt::format("{}({})", kNames[idx], static_cast<std::int64_t>(x));
          } else {
            return fmt::format("{}({})", kUnsigned[idx], static_cast<std::uint64_t>(x));
          }
        }
      },
      v);
}

Dispatcher::Dispatcher(std::vector<Command> table, Node node, std::optional<logging::Logger> log)
    : table_(std::move(table)),
      node_(std::move(node)),
      log_(log ? std::move(*log) : logging::NewWithField("origin", "vrkg2")) {}

void Dispatcher::SuccessEvent(const std::string& name) const {
  if (!node_.BrokerURL) return;
  // Without a known broker URL no event line is written at all; FailedEvent follows the same rule.
  if (auto url = node_.BrokerURL()) {
    log_.Info("[event] Sparkplug MQTT Broker:{} sends command:{} successfully.", *url, name);
  }
}

void Dispatcher::FailedEvent(const std::string& name, std::string_view reason) const {
  if (!node_.BrokerURL) return;
  if (auto url = node_.BrokerURL()) {
    log_.Error("[event] Sparkplug MQTT Broker:{} sends command:{} failed due to [{}].", *url, name, reason);
  }
}

// Runs one request and logs its event line, but sends nothing and does not call After; both are
// left to HandleMessage.
Answer Dispatcher::Ncmd(const Request& req) const {
  const std::string& name = req.Name();
  // Takes the first entry with the name, which makes later duplicates unreachable, and searches
  // without inserting, so unknown names leave the table unchanged.
  const auto cmd = std::find_if(table_.begin(), table_.end(), [&](const Command& c) { return c.Name == name; });
  std::optional<metric::WriteHandler> write = node_.FindMetric ? node_.FindMetric(name) : std::nullopt;

  // Tested before the command, so a name that is both is treated as a write. The optional says
  // whether the metric exists; the handler inside it may still be empty.
  if (write) {
    const metric::sparkplugb::WrittenValue written = metric::sparkplugb::ReadWrittenValue(req.Metric);
    log_.Debug("metric type:{}", written.type);
    log_.Debug("metric value: {}", ValueWithKind(written.value));
    // The handler's returned value is what the application reports later; not used here.
    if (*write) (void)(*write)(written.value);
    SuccessEvent(name);
    return {kCodeWritten, std::string(kStatusSuccess), std::nullopt, {}};
  }

  // An entry with an empty Func is answered like a missing one, since calling it would throw.
  if (cmd == table_.end() || !cmd->Func) {
    Error err = Errorf("ncmd:{} is not found", name);
    FailedEvent(name, err.message());
    return {kCodeNotFound, ErrorObjectText(err), err, {}};
  }

  // Filled member by member: g++ 12 at -O2 takes the braced form's function member for
  // uninitialised.
  In in;
  in.Metric.Name = name;
  in.Metric.Type = "boolean";
  in.Metric.Value = req.Value;
  in.TaskID = req.TaskID;
  in.Data = req.Data;
  Answer a = cmd->Func(in);
  // Success is judged by the error alone: code 200 with an error is logged as failed, and a
  // handler's code 500 without one as successful.
  if (a.Err) {
    FailedEvent(name, a.Err->message());
  } else {
    SuccessEvent(name);
  }
  return a;
}

void Dispatcher::HandleMessage(std::string_view payload) const {
  // An unset Connected callback counts as connected, so the message is then processed.
  if (node_.Connected && !node_.Connected()) {
    log_.Warn("[node command callback], command skip, reason: waiting nbirth");
    return;
  }
  sparkplugb::Payload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    log_.Error("[node command callback], command decode failed, err:{}", ErrDecodePayload.message());
    return;
  }
  log_.Info("[node command callback], Payload = {}", MetricsText(p));

  for (const auto& m : p.metrics()) {
    const Request req = ReadRequest(m);
    const Answer a = Ncmd(req);
    // Code 404 is left out because Ncmd has already logged it. A result without an error but with
    // another code, such as 500 from an application, gets neither of these two lines.
    if (a.Err && a.Code != kCodeNotFound) {
      log_.Error("[node command callback], process command:{} failed err:{}", req.Name(), a.Err->message());
    } else if (!a.Err && (a.Code == kCodeDone || a.Code == kCodeWritten)) {
      log_.Info("[node command callback], process command:{} success", req.Name());
      // A metric write is not answered, and ends the message.
      if (a.Code == kCodeWritten) return;
    }
    // Name and value are echoed from the request, with the first task id and not the one the
    // command saw.
    SchemaPayload answer = NcmdResponse(req.Name(), req.Value, req.AnswerTaskID, a.Code, a.Response);
    if (!a.After) {
      if (node_.SendAnswer) node_.SendAnswer(std::move(answer));
      continue;
    }
    // The answer goes out before the reconnection it asks for: once the connection acts
    // on the event, a queued answer would be dropped.
    if (node_.PublishAnswer) {
      // A failed publish is only logged; the event is still posted below.
      if (auto st = node_.PublishAnswer(std::move(answer)); !st) {
        log_.Error("[node command callback], answer to command:{} not sent, err:{}", req.Name(), st.error().message());
      }
    } else if (node_.SendAnswer) {
      node_.SendAnswer(std::move(answer));
    }
    // Runs on this thread, before the next metric of the message is looked at.
    if (auto st = a.After(); !st) {
      log_.Error("[node command callback], command:{} not carried out, err:{}", req.Name(), st.error().message());
    }
  }
}

}  // namespace orvel::sdk::agent::command
