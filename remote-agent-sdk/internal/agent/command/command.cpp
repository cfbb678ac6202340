/*
 * Builds the answer payloads of node commands and the table in which those commands are looked up.
 * Direct answers, late results and birth entries all go through CommandMetric, so they share one
 * layout of a Boolean metric with four properties. The built-in commands do not act when called:
 * they check that the event queue has room and return the posting as a function, which the caller
 * runs later.
 */
#include "remote-agent-sdk/internal/agent/command/command.h"

#include <nlohmann/json.hpp>
#include <set>

#include "common/jsonwrite.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"

namespace orvel::sdk::agent::command {

namespace {

// Keys and values are two parallel lists matched by position, so each key must get its value in
// the same step; a missing one would shift the values after it.
void AddTextProperty(sparkplugb::Payload_PropertySet& set, std::string_view key, std::string_view text) {
  set.add_keys(std::string(key));
  auto* v = set.add_values();
  v->set_type(metric::kDatatypeString);
  v->set_string_value(std::string(text));
}

}  // namespace

std::string ErrorObjectText(std::string_view message) {
  return JsonMarshal(nlohmann::ordered_json{{"error", {{"message", std::string(message)}}}});
}

std::string ErrorObjectText(const Error& err) { return ErrorObjectText(err.message()); }

SchemaMetric CommandMetric(std::string_view name, bool value, std::string_view taskID, int code,
                           std::string_view response) {
  SchemaMetric m = proto::NewMetric(name, metric::kDatatypeBoolean, false, false, false, 0);
  m.set_boolean_value(value);
  auto* props = m.mutable_properties();
  props->add_keys(std::string(kPropCode));
  auto* c = props->add_values();
  c->set_type(metric::kDatatypeInt32);
  // Int32 travels in the unsigned int_value as its two's complement.
  c->set_int_value(static_cast<std::uint32_t>(code));
  AddTextProperty(*props, kPropStatus, kStatusSuccess);
  AddTextProperty(*props, kPropTaskID, taskID);
  AddTextProperty(*props, kPropData, response);
  return m;
}

SchemaPayload NcmdResponse(std::string_view name, bool value, std::string_view taskID, int code,
                           std::string_view response) {
  SchemaPayload p = proto::Payload(std::nullopt, 0);
  *p.add_metrics() = CommandMetric(name, value, taskID, code, response);
  return p;
}

// Nothing is converted: an int32 1 or the text "true" gives false, just as an empty value does.
bool AnswerValue(const metric::Value& value) {
  const bool* b = std::get_if<bool>(&value);
  return b != nullptr && *b;
}

SchemaPayload CommandStatusPayload(const CommandStatus& s) {
  return NcmdResponse(s.Name, AnswerValue(s.Value), s.TaskID, s.Code, s.Data);
}

std::vector<SchemaMetric> BirthCommandMetrics(const std::vector<Command>& table) {
  std::vector<SchemaMetric> out;
  std::set<std::string_view> seen;
  for (const Command& c : table) {
    // The insert reports false for a name already present. The set holds views into the table's
    // own strings, which stay put while this loop runs.
    if (!seen.insert(c.Name).second) continue;
    out.push_back(CommandMetric(c.Name, false, "", 0, ""));
  }
  return out;
}

namespace {

Answer PostEvent(const Ctrl& ctrl, int code) {
  // An unset Room or Post is treated as a refusal, so the function returned below never calls an
  // empty Post.
  Status st = ctrl.Room && ctrl.Post ? ctrl.Room() : Fail(Error::New("no connection"));
  if (!st) return {kCodeRefused, ErrorObjectText(st.error()), st.error(), {}};
  // Post is copied into the closure because After may run when the caller's Ctrl is gone.
  return {kCodeDone, "{}", std::nullopt, [post = ctrl.Post, code] { return post(code); }};
}

}  // namespace

Answer NextBroker(const In&, const Ctrl& ctrl) { return PostEvent(ctrl, kEventNextBroker); }
Answer Rebirth(const In&, const Ctrl& ctrl) { return PostEvent(ctrl, kEventReconnect); }

Command AppCommand(std::string name, AppHandler handler) {
  return {std::move(name), [h = std::move(handler)](const In& in) -> Answer {
            // The handler's Status text becomes the answer's response, which is sent as "data",
            // not as the "status" property.
            AppResult r = h(AppRequest{.TaskID = in.TaskID, .Value = in.Metric.Value, .Data = in.Data});
            return {r.Code, std::move(r.Status), std::nullopt, {}};
          }};
}

std::vector<Command> CommandTable(std::vector<Command> app, Ctrl ctrl, Func remoteConnect) {
  std::vector<Command> table = std::move(app);
  // Each closure keeps its own copy of ctrl. As lookup takes the first match, an application
  // command with a built-in's name would win over it.
  table.push_back({std::string(kNextServer), [ctrl](const In& in) { return NextBroker(in, ctrl); }});
  table.push_back({std::string(kRebirth), [ctrl](const In& in) { return Rebirth(in, ctrl); }});
  table.push_back({std::string(kRemoteConnect), std::move(remoteConnect)});
  return table;
}

}  // namespace orvel::sdk::agent::command
