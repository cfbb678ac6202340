// Node commands: the command table's entries (`Command`), the request a command sees
// (`In`), what it returns (`Answer`), the answer the node publishes as node data (one
// Boolean metric named after the request, with the properties "code", "status",
// "taskId" and "data"), the command metrics of the node birth, and the built-in
// commands "Node Control/Next Server" and "Node Control/Rebirth".
//
//   std::vector<command::Command> table = command::CommandTable(app, ctrl, remoteConnect);
//   // app's entries in registration order, then Next Server, Rebirth, Remote Connect
//   for (const auto& m : command::BirthCommandMetrics(table)) *birth.add_metrics() = m;
//   auto answer = command::NcmdResponse("Node Control/Rebirth", true, "t1", 200, "{}");
//
// An answer's "status" always reads "success": the outcome is in "code" (200 done, 204
// metric written, 400 refused or failed, 404 no such command or metric, 500 failed inside
// the application) and, on failure, "data" holds the error-object text
// {"error":{"message":"..."}}.
//
// A built-in's answer must reach the host before the connection acts on its event (a
// reconnection drops whatever is still queued), so the built-in only checks that the
// event queue has room and leaves the posting to the answer's `After`, which the
// dispatcher runs once the answer is published.
//
// Plain values and pure functions; safe from any thread. A built-in's handler and its
// `After` call the functions they were given, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"
#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::agent::command {

using SchemaMetric = ::orvel::sdk::sparkplugb::Payload_Metric;
using SchemaPayload = ::orvel::sdk::sparkplugb::Payload;

// The built-in commands, always at the end of the command table in this order.
inline constexpr std::string_view kNextServer = "Node Control/Next Server";
inline constexpr std::string_view kRebirth = "Node Control/Rebirth";
inline constexpr std::string_view kRemoteConnect = "Node Control/Remote Connect";

// The connection's event codes the built-ins post (see the connection's header).
inline constexpr int kEventNextBroker = 2;
inline constexpr int kEventReconnect = 3;

// Status codes of an answer.
inline constexpr int kCodeDone = 200;
inline constexpr int kCodeWritten = 204;
inline constexpr int kCodeRefused = 400;
inline constexpr int kCodeNotFound = 404;
inline constexpr int kCodeAppFailed = 500;

// The answer properties' keys, in the order they are written.
inline constexpr std::string_view kPropCode = "code";
inline constexpr std::string_view kPropStatus = "status";
inline constexpr std::string_view kPropTaskID = "taskId";
inline constexpr std::string_view kPropData = "data";
inline constexpr std::string_view kStatusSuccess = "success";

// The request as a command sees it.
struct In {
  // Name: the request's name; Type "boolean"; Value: the request's boolean value (false
  // when it carries none); Timestamp 0; no handler.
  metric::Metric Metric{};
  std::string TaskID{};  // the "taskId" property; empty when absent
  std::string Data{};    // the "data" property; "{}" when absent
};

// What a command returns: a status code, a response text and, on failure, an error.
struct Answer {
  int Code = 0;
  std::string Response{};
  std::optional<Error> Err{};
  // What the command asks for once its answer is published (a built-in's event); empty
  // for most commands.
  std::function<Status()> After{};
};

using Func = std::function<Answer(const In&)>;

struct Command {
  std::string Name{};  // as the cloud sends it, e.g. "Node Control/Rebirth"
  command::Func Func{};
};

// {"error":{"message":<the error's text>}}, compact, with "<", ">", "&" escaped.
std::string ErrorObjectText(const Error& err);
std::string ErrorObjectText(std::string_view message);

// The command metric: `name`, datatype Boolean with `value`, timestamp now, the three
// flags present and false, and the properties code (Int32), status "success" (String),
// taskId and data (String), in this order.
SchemaMetric CommandMetric(std::string_view name, bool value, std::string_view taskID, int code,
                           std::string_view response);

// The answer payload: timestamp now, no seq, and the one command metric.
SchemaPayload NcmdResponse(std::string_view name, bool value, std::string_view taskID, int code,
                           std::string_view response);

// A late answer's value: the boolean it holds, false for any other kind.
bool AnswerValue(const metric::Value& value);

// A command's later result under its task id, as the application reports it.
struct CommandStatus {
  std::string Name{};
  std::string TaskID{};
  int Code = 0;
  metric::Value Value{};  // a boolean; any other kind is sent as false
  std::string Data{};
};

// The answer payload of `s` (NcmdResponse with its fields).
SchemaPayload CommandStatusPayload(const CommandStatus& s);

// The command metrics of a node birth: one per command name in table order, each with
// value false, code 0, empty task id and data. A name the table holds twice is listed
// once, at its first place (where a request of that name is dispatched).
std::vector<SchemaMetric> BirthCommandMetrics(const std::vector<Command>& table);

// The connection's event queue as the built-ins use it.
struct Ctrl {
  // Whether the queue would take an event now; "service busy" when it is full.
  std::function<Status()> Room;
  // Posts an event without waiting; an error when the queue is full.
  std::function<Status(int code)> Post;
};

// The built-ins: event 2 (next broker now) or 3 (reconnect to the same broker). Room in
// the queue: 200, "{}", and an `After` that posts the event. Full ("service busy"): 400,
// the error-object text of the error, and the error; nothing is posted.
Answer NextBroker(const In& in, const Ctrl& ctrl);
Answer Rebirth(const In& in, const Ctrl& ctrl);

// What an application command's handler gets and gives back: its code and status text.
struct AppRequest {
  std::string TaskID;
  metric::Value Value;
  std::string Data;
};
struct AppResult {
  int Code = 0;
  std::string Status;
};
using AppHandler = std::function<AppResult(const AppRequest&)>;

// An application command's entry: its Func hands over task id, boolean value and data
// and returns the handler's code and status text with no error, whatever the code.
Command AppCommand(std::string name, AppHandler handler);

// The whole command table: `app` in its order, then Next Server and Rebirth (posting
// through `ctrl`) and Remote Connect (`remoteConnect`).
std::vector<Command> CommandTable(std::vector<Command> app, Ctrl ctrl, Func remoteConnect);

}  // namespace orvel::sdk::agent::command
