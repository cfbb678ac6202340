// Handling a node-command message: the Sparkplug B payload the cloud publishes on the
// node's command topic, one request per metric. A request's name selects a metric of
// the node's metric table (a write: its handler gets the value, nothing is answered) or
// else a command of the command table (run and answered on the node data topic); any
// other name is answered 404.
//
//   command::Dispatcher ncmd(std::move(table), {
//       .Connected = [&] { return connected_.load(); },
//       .FindMetric = [&](const std::string& name) { return LookUpWriteHandler(name); },
//       .SendAnswer = [&](command::SchemaPayload p) { Send(false, NdataTopic(g, n), std::move(p), false); },
//       .BrokerURL = [&] { return connection_->GetBrokerInfo(); }});
//   connection_->Subscribe(NcmdTopic(g, n), [&](const Message& m) { ncmd.HandleMessage(m.payload); });
//
// Within one message the requests run in order until a metric write: the write is the
// last request handled, and requests after it are neither run nor answered. An answer
// that carries an `After` (Rebirth, Next Server) is published first, then its `After`
// runs.
//
// Thread safety: the table does not change after construction; HandleMessage and Ncmd
// may be called from any thread and run the callbacks and handlers on it, without any
// lock of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "remote-agent-sdk/internal/agent/command/command.h"
#include "remote-agent-sdk/internal/logging/logging.h"
#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::agent::command {

// The error of a message that is not a Sparkplug B payload.
inline const Error ErrDecodePayload = Error::New("proto: cannot parse invalid wire-format data");

// One request of a node-command message.
struct Request {
  SchemaMetric Metric{};  // as received
  bool Value = false;     // its boolean value; false when it carries none
  // The first "taskId" property's text: what the answer carries.
  std::string AnswerTaskID{};
  // The last "taskId" and "data" properties' texts, as a command sees them ("" for a
  // value that is not a text; a key without a value is absent; no "data": "{}").
  std::string TaskID{};
  std::string Data{"{}"};

  const std::string& Name() const { return Metric.name(); }
};

// The requests of `payload`, in order; ErrDecodePayload when it does not decode.
[[nodiscard]] Result<std::vector<Request>> DecodeRequests(std::string_view payload);
// One request read from a schema metric.
Request ReadRequest(const SchemaMetric& m);

// "int32(-1)", "string(\"x\")", "bool(true)", "[]byte{0x1, 0x2}", "<nil>": a written
// value with its kind, for the debug line.
std::string ValueWithKind(const metric::Value& v);

class Dispatcher {
 public:
  struct Node {
    // Whether the node has published its birth; before it, messages are dropped.
    // Unset: always.
    std::function<bool()> Connected;
    // The metric table: nullopt when `name` is not in it, else the entry's write handler
    // (empty for a reported metric, whose writes change nothing).
    std::function<std::optional<metric::WriteHandler>(const std::string& name)> FindMetric;
    // Queues an answer for the node data topic (not a birth, the non-blocking queue).
    std::function<void(SchemaPayload)> SendAnswer;
    // Publishes an answer on the node data topic before returning: for an answer with an
    // `After`, whose work (a reconnection) would drop it from the queue. Unset: SendAnswer.
    std::function<Status(SchemaPayload)> PublishAnswer;
    // The current broker's URL for the event lines; nullopt while there is no client.
    std::function<std::optional<std::string>()> BrokerURL;
  };

  // `log`: nullopt for the SDK log with origin "vrkg2" (the node service's lines).
  Dispatcher(std::vector<Command> table, Node node, std::optional<logging::Logger> log = std::nullopt);

  // The message handler of the command topic: decodes `payload`, runs its requests and
  // answers them. Dropped with a log line when the node is not connected or the payload
  // does not decode.
  void HandleMessage(std::string_view payload) const;

  // Runs one request: a metric write (204, "success"), a command (what it returns), or
  // an unknown name (404, the error-object text of "ncmd:<name> is not found").
  Answer Ncmd(const Request& req) const;

  const std::vector<Command>& table() const { return table_; }

 private:
  void SuccessEvent(const std::string& name) const;
  void FailedEvent(const std::string& name, std::string_view reason) const;

  std::vector<Command> table_;
  Node node_;
  logging::Logger log_;
};

}  // namespace orvel::sdk::agent::command
