// SimHost: the cloud's primary host application, simulated for tests and for trying the
// agent by hand (orvel-sim-host). A plain libmosquitto client with TLS client certificates
// that announces the host's state (retained, as a primary host does, so that a node
// subscribing later learns it at once), records every message of its group and of the
// further topic filters it is given, and sends node commands and metric writes.
//
//   SimHost host({.port = broker_port, .ca = ca, .cert = cert, .key = key});
//   if (auto st = host.Connect(); !st) ...                   // subscriptions acknowledged
//   (void)host.Online(true);
//   host.WaitCount("spBv1.0/VRK_0.1/NBIRTH/node-1", 1, 30s);
//   auto answer = host.Command("node-1", "Node Control/Rebirth", {.value = true}, 30s);
//   auto births = host.On("spBv1.0/VRK_0.1/NBIRTH/node-1");  // decoded payloads
//   std::cout << SimHost::Describe(topic, payload);          // one line per metric
//
// Thread-safe: the recording runs on the MQTT client's thread, every method takes the
// host's one lock for the shortest time and never calls out while it holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "remote-agent-sdk/sparkplugb/schema.h"

struct mosquitto;
struct mosquitto_message;

namespace orvel::platform::vrkhost {

using Payload = sdk::sparkplugb::Payload;

struct Options {
  std::string host = "127.0.0.1";
  int port = 8883;
  std::string ca{};    // PEM file of the broker's CA
  std::string cert{};  // PEM files of the host's client certificate and key
  std::string key{};
  std::string group = "VRK_0.1";
  std::string host_id = "VRKHostApplication";
  std::vector<std::string> more_filters{};  // subscribed besides "spBv1.0/<group>/#"
  // Leave the offline state as the connection's will (retained), as a host does; the
  // tests' hosts go without, so that a host ending in one test case says nothing.
  bool offline_will = false;
  // Called on the MQTT client's thread for every message received, after recording it.
  std::function<void(const std::string& topic, const std::string& payload)> on_message{};
};

// A node's answer to a command: the NDATA metric named after the command.
struct Answer {
  bool value = false;
  int code = 0;
  std::string status{};
  std::string task_id{};
  std::string data{};
};

struct CommandArgs {
  bool value = true;
  std::string task_id{};
  std::optional<std::string> data{};  // absent: no "data" property
};

class SimHost {
 public:
  explicit SimHost(Options opts);
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // Connects and waits until every subscription is acknowledged; a refused TCP connection
  // fails at once ("cannot connect to HOST:PORT: Connection refused").
  [[nodiscard]] Status Connect(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Publishes the host's state {"online":...,"timestamp":...} retained, and waits for the
  // broker's acknowledgement.
  [[nodiscard]] Status Online(bool online);
  // The host's state topic with `text` as it is, retained; announced again whenever the
  // connection is made again (a broker without persistence forgets retained messages).
  [[nodiscard]] Status State(const std::string& text);
  // Publishes at QoS 1 and waits for the broker's acknowledgement.
  [[nodiscard]] Status Publish(const std::string& topic, const std::string& payload, bool retain = false);

  // Sends the command `name` to `node` (one NCMD metric: the boolean, "taskId" and "data"
  // properties) and waits up to `limit` for its answer; nullopt when none came.
  [[nodiscard]] Result<std::optional<Answer>> Command(const std::string& node, const std::string& name,
                                                      const CommandArgs& args, std::chrono::milliseconds limit);
  // Writes `value` (read as the Sparkplug datatype named `type`, e.g. "Int32") to the
  // metric `metric` of `node`, and waits up to `limit` for a data message carrying that
  // metric; nullopt when none came.
  [[nodiscard]] Result<std::optional<Payload>> Write(const std::string& node, const std::string& metric,
                                                     const std::string& type, const std::string& value,
                                                     std::chrono::milliseconds limit);

  // The messages received on `topic`, as texts / decoded, in order of arrival.
  std::vector<std::string> Raw(const std::string& topic) const;
  std::vector<Payload> On(const std::string& topic) const;
  // Every topic received, in order of arrival (with repeats).
  std::vector<std::string> Topics() const;
  // How many messages arrived so far on any topic: a mark for WaitMetric.
  size_t Mark() const;
  bool WaitCount(const std::string& topic, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The first message on `topic` after `mark` with a metric named `name` that satisfies
  // `match`; nullopt after `limit`.
  std::optional<Payload> WaitMetric(
      const std::string& topic, const std::string& name, size_t mark, std::chrono::milliseconds limit,
      const std::function<bool(const sdk::sparkplugb::Payload_Metric&)>& match = nullptr) const;
  // The text member `key` of the last JSON object received on `topic`; "" before any,
  // "?" when it has no such text member.
  std::string LastMember(const std::string& topic, const std::string& key) const;

  std::string NodeTopic(const std::string& kind, const std::string& node) const {
    return "spBv1.0/" + opts_.group + "/" + kind + "/" + node;
  }

  // A decoded message for people: the topic and seq on the first line, then one line per
  // metric: name, datatype, value, and the properties; texts in JSON quotes.
  static std::string Describe(const std::string& topic, const std::string& payload);
  // The answer that `metric` carries in its properties.
  static Answer AnswerOf(const sdk::sparkplugb::Payload_Metric& metric);
  // Sparkplug datatype names and numbers ("Int32" <-> 3); 0 / "Unknown" when not known.
  static uint32_t DatatypeNumber(const std::string& name);
  // Whether `value` can be written as the datatype named `type`.
  [[nodiscard]] static Status CheckValue(const std::string& type, const std::string& value);
  static std::string DatatypeName(uint32_t number);

 private:
  static void OnConnect(mosquitto* m, void* self, int rc);
  static void OnSubscribe(mosquitto* m, void* self, int mid, int count, const int* granted);
  static void OnPublish(mosquitto* m, void* self, int mid);
  static void OnMessage(mosquitto* m, void* self, const mosquitto_message* msg);
  std::string StateTopic() const { return "spBv1.0/STATE/" + opts_.host_id; }

  const Options opts_;
  mosquitto* m_ = nullptr;
  bool loop_started_ = false;

  mutable std::mutex mu_;  // guards what follows; taken alone
  mutable std::condition_variable changed_;
  int connect_rc_ = -1;
  std::optional<std::string> state_;  // the state announced last, announced again on reconnection
  size_t subscribed_ = 0;
  std::set<int> acked_;  // publications the broker acknowledged
  std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace orvel::platform::vrkhost
