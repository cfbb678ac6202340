// Node commands as pure units: real Sparkplug B payloads are encoded, handed to the
// dispatcher as the MQTT client would, and the answers it queues are decoded again.
#include "remote-agent-sdk/internal/agent/command/command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/testing.h"
#include "remote-agent-sdk/internal/agent/command/ncmd.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"
#include "remote-agent-sdk/internal/logging/logging.h"

namespace orvel::sdk::agent::command {
namespace {

using PropertyValue = sparkplugb::Payload_PropertyValue;

// A request metric: `name` with a boolean value (or none), and text properties.
SchemaMetric Req(const std::string& name, std::optional<bool> value,
                 const std::vector<std::pair<std::string, std::string>>& props = {}) {
  // The metric is created without a value, so a request with std::nullopt reaches the reader with
  // no value field set, which differs from one set to false.
  SchemaMetric m = proto::NewMetric(name, metric::kDatatypeBoolean, false, false, false, 0);
  if (value) m.set_boolean_value(*value);
  for (const auto& [k, v] : props) {
    m.mutable_properties()->add_keys(k);
    auto* pv = m.mutable_properties()->add_values();
    pv->set_type(metric::kDatatypeString);
    pv->set_string_value(v);
  }
  return m;
}

// Packs the requests in the given order into one message, since the dispatcher works through a
// message metric by metric and several tests depend on that order.
std::string Encode(const std::vector<SchemaMetric>& metrics) {
  SchemaPayload p = proto::Payload(std::nullopt, 0);
  for (const auto& m : metrics) *p.add_metrics() = m;
  std::string raw;
  EXPECT_TRUE(p.SerializeToString(&raw));
  return raw;
}

// An answer's command metric as read back from the wire.
struct Decoded {
  // The fields start out empty or zero, so an answer that fails the size check is returned as a
  // blank record and the caller's comparisons fail on it.
  std::string name;
  bool value = false;
  std::uint32_t datatype = 0;
  std::vector<std::string> keys;
  int code = 0;
  std::string status, taskId, data;
};

// The payload is serialized and parsed again before it is examined, so the checks see what a
// receiver would get and not just the object in memory.
Decoded DecodeAnswer(const SchemaPayload& sent) {
  std::string raw;
  EXPECT_TRUE(sent.SerializeToString(&raw));
  SchemaPayload p;
  EXPECT_TRUE(p.ParseFromString(raw));
  EXPECT_FALSE(p.has_seq());  // numbered by the send path
  EXPECT_GT(p.timestamp(), 0u);
  EXPECT_EQ(p.metrics_size(), 1);
  // EXPECT records a failure and carries on, so this return is what keeps metrics(0) from being
  // read on an empty list.
  if (p.metrics_size() != 1) return {};
  const SchemaMetric& m = p.metrics(0);
  // A flag that is absent also reads as false, so only the has_ calls can tell whether it was
  // really written.
  EXPECT_TRUE(m.has_is_historical() && m.has_is_transient() && m.has_is_null());
  EXPECT_FALSE(m.is_historical() || m.is_transient() || m.is_null());
  EXPECT_EQ(m.value_case(), SchemaMetric::kBooleanValue);
  Decoded d;
  d.name = m.name();
  d.value = m.boolean_value();
  d.datatype = m.datatype();
  const auto& props = m.properties();
  EXPECT_EQ(props.keys_size(), 4);
  EXPECT_EQ(props.values_size(), 4);
  // The keys are kept in wire order, so a test can compare the order of the properties as well as
  // their names.
  for (int i = 0; i < props.keys_size(); ++i) d.keys.push_back(props.keys(i));
  if (props.values_size() == 4) {
    EXPECT_EQ(props.values(0).type(), metric::kDatatypeInt32);
    // The code comes back through a signed cast: -1 is sent as 4294967295 in the unsigned field
    // and becomes -1 again here.
    d.code = static_cast<std::int32_t>(props.values(0).int_value());
    for (int i = 1; i < 4; ++i) EXPECT_EQ(props.values(i).type(), metric::kDatatypeString);
    d.status = props.values(1).string_value();
    d.taskId = props.values(2).string_value();
    d.data = props.values(3).string_value();
  }
  return d;
}

TEST(CommandTest, ErrorObjectText) {
  EXPECT_EQ(ErrorObjectText(Error::New("service busy")), R"({"error":{"message":"service busy"}})");
  // Parsing the text back proves that quotes and the backslash are escaped so that the message
  // survives unchanged.
  auto parsed = nlohmann::json::parse(ErrorObjectText("say \"hi\" <b>\\"));
  EXPECT_EQ(parsed["error"]["message"], "say \"hi\" <b>\\");
  // A parser would turn the escape back into "<", so this has to be checked on the raw text.
  EXPECT_NE(ErrorObjectText("<b>").find("\\u003cb\\u003e"), std::string::npos);
}

TEST(CommandTest, AnswerMetricOnTheWire) {
  Decoded d = DecodeAnswer(NcmdResponse("Node Control/Reboot", true, "t1", 404, "{}"));
  EXPECT_EQ(d.name, "Node Control/Reboot");
  EXPECT_EQ(d.datatype, metric::kDatatypeBoolean);
  EXPECT_TRUE(d.value);
  EXPECT_EQ(d.keys, (std::vector<std::string>{"code", "status", "taskId", "data"}));
  EXPECT_EQ(d.code, 404);
  EXPECT_EQ(d.status, "success");  // whatever the code
  EXPECT_EQ(d.taskId, "t1");
  EXPECT_EQ(d.data, "{}");
  // A negative code survives the unsigned field.
  EXPECT_EQ(DecodeAnswer(NcmdResponse("x", false, "", -1, "")).code, -1);

  // A late answer: a value that is not a boolean goes out as false.
  d = DecodeAnswer(CommandStatusPayload(
      {.Name = "Node Control/Script", .TaskID = "t7", .Code = 500, .Value = true, .Data = "failed"}));
  EXPECT_EQ(d.name, "Node Control/Script");
  EXPECT_TRUE(d.value);
  EXPECT_EQ(d.code, 500);
  EXPECT_EQ(d.taskId, "t7");
  EXPECT_EQ(d.data, "failed");
  // None of the three holds a boolean: a text that spells true, an integer that would convert to
  // true, and a default value. All must be sent as false.
  for (metric::Value v : {metric::Value(std::string("true")), metric::Value(std::int32_t{1}), metric::Value()}) {
    EXPECT_FALSE(
        DecodeAnswer(CommandStatusPayload({.Name = "x", .TaskID = "", .Code = 200, .Value = v, .Data = ""})).value);
  }
}

TEST(CommandTest, TableAndBirthMetrics) {
  // One handler serves all three application entries, because this test looks at the table and its
  // names and not at what the commands do.
  auto app = [](const AppRequest&) { return AppResult{200, "ok"}; };
  std::vector<int> posted;
  auto table = CommandTable(
      {AppCommand("Node Control/Reboot", app), AppCommand("Node Control/Delete", app),
       AppCommand("Node Control/Reboot", app)},
      Ctrl{.Room = []() -> Status { return {}; },
           .Post =
               [&](int code) -> Status {
                 posted.push_back(code);
                 return {};
               }},
      [](const In&) {
        return Answer{200, "rc", std::nullopt};
      });
  // Three application entries, with the repeated Reboot still counted, plus the three built-ins
  // make six; duplicates are dropped from the birth metrics, not from the table.
  ASSERT_EQ(table.size(), 6u);

  std::vector<std::string> names;
  for (const auto& m : BirthCommandMetrics(table)) {
    names.push_back(m.name());
    // ASSERT is used for the kind and the size, since the lines below index into the properties
    // and must not run on a shorter list.
    ASSERT_EQ(m.value_case(), SchemaMetric::kBooleanValue);
    EXPECT_FALSE(m.boolean_value());
    ASSERT_EQ(m.properties().values_size(), 4);
    EXPECT_EQ(m.properties().values(0).int_value(), 0u);
    EXPECT_EQ(m.properties().values(1).string_value(), "success");
    EXPECT_EQ(m.properties().values(2).string_value(), "");
    EXPECT_EQ(m.properties().values(3).string_value(), "");
  }
  // Each command once: the duplicate registration is listed at its first place.
  EXPECT_EQ(names, (std::vector<std::string>{"Node Control/Reboot", "Node Control/Delete", "Node Control/Next Server",
                                             "Node Control/Rebirth", "Node Control/Remote Connect"}));

  // The built-ins post their events only in their After, once answered.
  Answer a = table[3].Func(In{});
  // Index 3 is Next Server, because the three application entries take places 0 to 2; Rebirth
  // follows at 4.
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Response, "{}");
  EXPECT_FALSE(a.Err);
  Answer b = table[4].Func(In{});
  // Both handlers have run by now, yet no event was posted: calling the command and posting its
  // event are separate steps.
  EXPECT_TRUE(posted.empty());
  // Calling an empty std::function throws, so the test stops here if either After is missing.
  ASSERT_TRUE(a.After && b.After);
  EXPECT_TRUE(a.After());
  EXPECT_TRUE(b.After());
  // The events appear in the order the After functions were called, 2 and then 3.
  EXPECT_EQ(posted, (std::vector<int>{kEventNextBroker, kEventReconnect}));
}

TEST(CommandTest, BuiltInsRefusedWhileTheEventQueueIsFull) {
  // A queue of five that nobody takes from, as the connection's.
  int queued = 0;
  // Room and Post read the same counter by reference, so filling the queue through Post is what
  // makes Room refuse later.
  Ctrl ctrl{.Room = [&]() -> Status { return queued == 5 ? Fail(Error::New("service busy")) : Status{}; },
            .Post = [&](int) -> Status {
              if (queued == 5) return Fail(Error::New("service busy"));
              ++queued;
              return {};
            }};
  // Alternates Next Broker for i = 0, 2, 4 with Rebirth for i = 1, 3. Only the After call takes a
  // place, so the count goes from 0 to 5 and the room check still passes on the fifth round.
  for (int i = 0; i < 5; ++i) {
    Answer a = i % 2 ? Rebirth(In{}, ctrl) : NextBroker(In{}, ctrl);
    EXPECT_EQ(a.Code, 200);
    ASSERT_TRUE(a.After);
    EXPECT_TRUE(a.After());
  }
  // Both built-ins are tried against the full queue, as they share one implementation and must
  // refuse in the same way.
  for (Answer a : {Rebirth(In{}, ctrl), NextBroker(In{}, ctrl)}) {
    EXPECT_EQ(a.Code, 400);
    EXPECT_EQ(a.Response, R"({"error":{"message":"service busy"}})");
    ASSERT_TRUE(a.Err);
    EXPECT_EQ(a.Err->message(), "service busy");
    EXPECT_FALSE(a.After);  // nothing to post
  }
  // The count has not moved, so the two refused commands posted nothing.
  EXPECT_EQ(queued, 5);
}

// Works on hand-built property lists, including some whose keys and values differ in number,
// because values are matched to keys by position alone.
TEST(CommandTest, ReadRequestProperties) {
  // No properties: data "{}", no task id, value false without a boolean.
  Request r = ReadRequest(Req("a", std::nullopt));
  EXPECT_EQ(r.Name(), "a");
  EXPECT_FALSE(r.Value);
  // Without properties ReadRequest returns early, so this is the text a new request starts with.
  EXPECT_EQ(r.Data, "{}");
  EXPECT_EQ(r.TaskID, "");
  EXPECT_EQ(r.AnswerTaskID, "");

  // Repeated keys: the last counts for the command, the first for the answer.
  r = ReadRequest(Req("a", true, {{"taskId", "t1"}, {"data", "d1"}, {"taskId", "t2"}, {"data", "d2"}}));
  EXPECT_TRUE(r.Value);
  // The reader overwrites the command's task id at each occurrence, so t1 gives way to t2, while
  // the answer's task id is taken once and then left alone.
  EXPECT_EQ(r.TaskID, "t2");
  EXPECT_EQ(r.AnswerTaskID, "t1");
  EXPECT_EQ(r.Data, "d2");

  // A value that is not a text reads as ""; a key without a value is absent.
  SchemaMetric m = Req("a", true, {{"data", "d1"}});
  // When the setup is done the keys are data, taskId, data, taskId, but the only values are "d1"
  // and 7. Just the first two keys therefore have a value.
  m.mutable_properties()->add_keys("taskId");
  m.mutable_properties()->add_values()->set_int_value(7);
  m.mutable_properties()->add_keys("data");  // no value
  m.mutable_properties()->add_keys("taskId");
  r = ReadRequest(m);
  // The second "data" key sits beyond the values, so it is skipped and cannot replace d1 with an
  // empty text.
  EXPECT_EQ(r.Data, "d1");
  EXPECT_EQ(r.TaskID, "");
  EXPECT_EQ(r.AnswerTaskID, "");

  // A key without a value as the first "taskId": the answer's task id stays empty.
  SchemaMetric late;
  late.set_name("b");
  // Two keys share one value here. Position decides, so "x" belongs to "data" even though it is
  // added after the "taskId" key.
  late.mutable_properties()->add_keys("data");
  late.mutable_properties()->add_keys("taskId");
  late.mutable_properties()->add_values()->set_string_value("x");
  r = ReadRequest(late);
  EXPECT_EQ(r.Data, "x");
  EXPECT_EQ(r.AnswerTaskID, "");

  // Undecodable bytes give a failed result for the message as a whole, not a shorter list of
  // requests.
  EXPECT_FALSE(DecodeRequests("\xff\xff\xff"));
  auto ok = DecodeRequests(Encode({Req("a", true), Req("b", false)}));
  ASSERT_TRUE(ok);
  // The size must hold before element 1 is read below; the list keeps the order in which the
  // metrics were packed.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].Name(), "b");
}

// A node with an application command, a writable and a reported metric, recording what
// reaches the application and the answers it queues.
class DispatchTest : public ::testing::Test {
 protected:
  // The log path comes from dir_, so dir_ has to be declared before dispatcher_: members are
  // constructed in declaration order, whatever the initializer list says.
  DispatchTest()
      : dispatcher_(MakeTable(), MakeNode(),
                    logging::Logger(logging::Level::kDebug, std::make_shared<logging::LogOutput>(dir_ / "sdk.log"))) {}

  // Reads the file anew on each call, so a test must fetch the log after the messages whose lines
  // it wants to see.
  std::string Log() const { return testutil::ReadFile(dir_ / "sdk.log"); }

  // The table has three application entries and the three built-ins. The handlers capture this, so
  // they record into the fixture that owns the dispatcher.
  std::vector<Command> MakeTable() {
    return CommandTable(
        {AppCommand("Node Control/Reboot",
                    [this](const AppRequest& r) {
                      app_calls_.push_back(r);
                      return AppResult{200, "rebooting"};
                    }),
         AppCommand("shared/name",
                    [this](const AppRequest& r) {
                      // This name is also known to FindMetric, where a write takes precedence, so
                      // an entry in app_calls_ from here would mean the precedence is broken.
                      app_calls_.push_back(r);
                      return AppResult{200, "ran"};
                    }),
         {"late/answer",
          [](const In&) {
            // Returns code 200 together with an error, to show that the dispatcher judges failure
            // by the error and sends the code untouched.
            return Answer{200, "", Error::New("connection not exist")};
          }}},
        Ctrl{.Room = []() -> Status { return {}; },
             .Post =
                 [this](int code) -> Status {
                   trace_.push_back(fmt::format("event {}", code));
                   return {};
                 }},
        [](const In&) {
          return Answer{200, "", std::nullopt};
        });
  }

  // The callbacks read the fixture's fields when they are called, so a test can change connected_
  // between two messages and the dispatcher sees it.
  Dispatcher::Node MakeNode() {
    return {.Connected = [this] { return connected_; },
            .FindMetric = [this](const std::string& name) -> std::optional<metric::WriteHandler> {
              if (name == "services/sshserver/port" || name == "shared/name") {
                // The handler carries the name it was looked up by, so writes_ tells which metric
                // was written when several share this code.
                return [this, name](const metric::Value& v) {
                  writes_.emplace_back(name, v);
                  return v;
                };
              }
              // A filled optional around an empty handler: the metric exists, but there is nothing
              // to call. It must stay distinct from std::nullopt, which means no such metric.
              if (name == "system/reported") return metric::WriteHandler{};
              return std::nullopt;
            },
            .SendAnswer = [this](SchemaPayload p) { answers_.push_back(DecodeAnswer(p)); },
            .PublishAnswer = [this](SchemaPayload p) -> Status {
              // Published answers go into both lists, queued ones only into answers_. That is how
              // trace_ can show the order of publishing and posting without the queued answers in
              // between.
              answers_.push_back(DecodeAnswer(p));
              trace_.push_back("published " + answers_.back().name);
              return {};
            },
            .BrokerURL = [] { return std::optional<std::string>("ssl://127.0.0.1:8883"); }};
  }

  // The number is always put in int_value, whatever the datatype says, so a test can send a value
  // too large for the declared type.
  static SchemaMetric Write(const std::string& name, std::uint32_t datatype, std::uint32_t int_value) {
    SchemaMetric m = proto::NewMetric(name, datatype, false, false, false, 0);
    m.set_int_value(int_value);
    return m;
  }

  testutil::ScratchDir dir_;
  bool connected_ = true;
  // Requests of both application commands are collected here, so its size shows whether any of
  // them ran.
  std::vector<AppRequest> app_calls_;
  std::vector<std::pair<std::string, metric::Value>> writes_;
  std::vector<Decoded> answers_;
  std::vector<std::string> trace_;  // published answers and posted events, in order
  // Kept as the last member: its construction uses dir_, and it is destroyed before the fields its
  // callbacks refer to.
  Dispatcher dispatcher_;
};

// A reconnection drops the answers still queued: the built-ins' answers are published
// first, and only then is the connection asked to act, request by request.
TEST_F(DispatchTest, BuiltInsAnswerIsPublishedBeforeTheirEventIsPosted) {
  dispatcher_.HandleMessage(Encode({Req("Node Control/Rebirth", true, {{"taskId", "t1"}}),
                                    Req("Node Control/Reboot", true), Req("Node Control/Next Server", false)}));
  // Each event directly follows its own answer. Publishing both answers first and posting both
  // events afterwards would fail this comparison.
  EXPECT_EQ(trace_, (std::vector<std::string>{"published Node Control/Rebirth", "event 3",
                                              "published Node Control/Next Server", "event 2"}));
  ASSERT_EQ(answers_.size(), 3u);  // the application's answer only queued, in between
  // The queued answer sits at index 1, so requests are handled one at a time in message order,
  // whichever way each answer is sent.
  EXPECT_EQ(answers_[1].name, "Node Control/Reboot");
  EXPECT_EQ(answers_[0].code, 200);
  EXPECT_EQ(answers_[0].data, "{}");
  EXPECT_EQ(answers_[0].taskId, "t1");
  EXPECT_TRUE(answers_[0].value);
}

TEST_F(DispatchTest, ApplicationCommandGetsTaskIdAndDefaultData) {
  dispatcher_.HandleMessage(Encode({Req("Node Control/Reboot", true, {{"taskId", "t1"}})}));
  // The sizes are asserted first, because the lines below read element 0.
  ASSERT_EQ(app_calls_.size(), 1u);
  EXPECT_EQ(app_calls_[0].TaskID, "t1");
  EXPECT_EQ(app_calls_[0].Data, "{}");
  EXPECT_EQ(app_calls_[0].Value, metric::Value(true));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].name, "Node Control/Reboot");
  EXPECT_EQ(answers_[0].code, 200);
  EXPECT_EQ(answers_[0].status, "success");
  EXPECT_EQ(answers_[0].taskId, "t1");
  // The handler's text arrives as "data", while the "status" property keeps its fixed word.
  EXPECT_EQ(answers_[0].data, "rebooting");
  EXPECT_TRUE(answers_[0].value);
}

TEST_F(DispatchTest, UnknownNameAnswered404AndFailedCommandStillAnswered) {
  // "X" is neither a command nor a metric, and the second request follows it in the same message,
  // so this also shows that an unknown name does not end the message.
  dispatcher_.HandleMessage(Encode({Req("X", false, {{"taskId", "t9"}}), Req("late/answer", true)}));
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0].name, "X");
  EXPECT_EQ(answers_[0].code, 404);
  EXPECT_EQ(answers_[0].status, "success");
  EXPECT_EQ(answers_[0].taskId, "t9");
  // The text is parsed and not compared as a string, which ties the test to the message and not to
  // the JSON layout.
  EXPECT_EQ(nlohmann::json::parse(answers_[0].data)["error"]["message"], "ncmd:X is not found");
  // An error with code 200 is answered with that code.
  EXPECT_EQ(answers_[1].name, "late/answer");
  EXPECT_EQ(answers_[1].code, 200);
  const std::string log = Log();
  // For a failed command the event line is written inside Ncmd, before HandleMessage logs the
  // processing failure, which is why the last two lines come in this order.
  testutil::ExpectInOrder(log,
                          {"[node command callback], Payload = [{name: \"X\"",
                           "[event] Sparkplug MQTT Broker:ssl://127.0.0.1:8883 sends command:X failed due to "
                           "[ncmd:X is not found].",
                           "sends command:late/answer failed due to [connection not exist].",
                           "[node command callback], process command:late/answer failed err:connection not exist"});
  // 404 has no "process command" line of its own.
  EXPECT_EQ(log.find("process command:X"), std::string::npos);
}

TEST_F(DispatchTest, MetricWriteEndsTheMessageUnanswered) {
  // A command first, a write second: both run, only the command is answered.
  dispatcher_.HandleMessage(
      Encode({Req("Node Control/Reboot", false), Write("services/sshserver/port", metric::kDatatypeInt32, 2222)}));
  // The counts in this test add up over its messages, so each later check is made against the
  // total so far.
  EXPECT_EQ(app_calls_.size(), 1u);
  ASSERT_EQ(writes_.size(), 1u);
  EXPECT_EQ(writes_[0].second, metric::Value(std::int32_t{2222}));
  EXPECT_EQ(answers_.size(), 1u);

  // A write first: the command after it is neither run nor answered.
  dispatcher_.HandleMessage(
      Encode({Write("services/sshserver/port", metric::kDatatypeInt32, 22), Req("Node Control/Reboot", true)}));
  // Still one call from the first message: the write returned from HandleMessage before Reboot was
  // reached.
  EXPECT_EQ(app_calls_.size(), 1u);
  EXPECT_EQ(writes_.size(), 2u);
  EXPECT_EQ(answers_.size(), 1u);

  // A name that is both a command and a metric is a write.
  dispatcher_.HandleMessage(Encode({Write("shared/name", metric::kDatatypeBoolean, 0)}));
  EXPECT_EQ(app_calls_.size(), 1u);
  ASSERT_EQ(writes_.size(), 3u);
  // The write handler received the name, while app_calls_ did not grow, so the metric was chosen
  // over the command of the same name.
  EXPECT_EQ(writes_[2].first, "shared/name");
  EXPECT_EQ(answers_.size(), 1u);

  // A reported metric takes the write and changes nothing; still 204.
  Answer a = dispatcher_.Ncmd(ReadRequest(Write("system/reported", metric::kDatatypeInt32, 1)));
  EXPECT_EQ(a.Code, 204);
  // This text stays with the caller of Ncmd; HandleMessage sends no answer for code 204.
  EXPECT_EQ(a.Response, "success");
  EXPECT_FALSE(a.Err);
  // The handler for this metric is empty, so the recorded writes stay at three.
  EXPECT_EQ(writes_.size(), 3u);
}

TEST_F(DispatchTest, WrittenValueTakesTheDatatypesKind) {
  // A request metric paired with the value its write handler should receive, including the C++
  // type, since metric::Value compares the kind too.
  struct Case {
    SchemaMetric m;
    metric::Value want;
  };
  // Declares Int32 but carries the number in the long field. The field that belongs to the
  // datatype is unset, so 0 is expected and not 22.
  SchemaMetric inLong = proto::NewMetric("services/sshserver/port", metric::kDatatypeInt32, false, false, false, 0);
  inLong.set_long_value(22);
  SchemaMetric text = proto::NewMetric("services/sshserver/port", metric::kDatatypeString, false, false, false, 0);
  text.set_string_value("x");
  // Has a number but no datatype, so there is no kind to convert it to and the handler gets an
  // empty value.
  SchemaMetric noType;
  noType.set_name("services/sshserver/port");
  noType.set_int_value(5);
  // The first two cases depend on narrowing: 4294967295 has the bits of -1 as an int32, and 300
  // kept to eight bits is 300 - 256 = 44.
  std::vector<Case> cases = {
      {Write("services/sshserver/port", metric::kDatatypeInt32, 4294967295u), std::int32_t{-1}},
      {Write("services/sshserver/port", metric::kDatatypeUInt8, 300), std::uint8_t{44}},
      {inLong, std::int32_t{0}},  // the value in another field
      {text, std::string("x")},
      {noType, std::monostate{}},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that element 0 is the write just made.
    writes_.clear();
    // Even a value that cannot be matched to its datatype is passed on and gives 204; Ncmd does
    // not reject it.
    EXPECT_EQ(dispatcher_.Ncmd(ReadRequest(c.m)).Code, 204);
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(writes_[0].second, c.want) << c.m.ShortDebugString();
  }
  // The kind is part of the text, so the same number in two widths can be told apart in the log;
  // an 8-bit value has to appear as a number and not as a character.
  EXPECT_EQ(ValueWithKind(std::int32_t{-1}), "int32(-1)");
  EXPECT_EQ(ValueWithKind(std::uint8_t{7}), "uint8(7)");
  EXPECT_EQ(ValueWithKind(std::string("a\"b")), "string(\"a\\\"b\")");
  EXPECT_EQ(ValueWithKind(metric::Bytes{1, 0xab}), "[]byte{0x1, 0xab}");
}

TEST_F(DispatchTest, DroppedBeforeBirthAndWhenUndecodable) {
  // Makes the node look unconnected, so the message is dropped before it is decoded and the
  // command in it never runs.
  connected_ = false;
  dispatcher_.HandleMessage(Encode({Req("Node Control/Reboot", true)}));
  // Set back so that the next message gets past the connection check and fails at decoding
  // instead.
  connected_ = true;
  dispatcher_.HandleMessage("\x0a\xff");  // a truncated field
  EXPECT_TRUE(app_calls_.empty());
  EXPECT_TRUE(answers_.empty());
  // The log holds one warning and then one error, so the two ways of dropping a message can be
  // told apart by level and text.
  testutil::ExpectInOrder(Log(), {"[WARN]", "[node command callback], command skip, reason: waiting nbirth", "[ERRO]",
                                  "[node command callback], command decode failed, err:"});
}

TEST_F(DispatchTest, LookingUpCommandsNeverGrowsTheTable) {
  // Mixes a known and an unknown name, because a lookup that inserted missing names would show up
  // as growth only through the unknown one.
  for (int i = 0; i < 50; ++i) {
    dispatcher_.HandleMessage(Encode({Req("Node Control/Rebirth", true), Req("nosuch", true)}));
  }
  EXPECT_EQ(dispatcher_.table().size(), 6u);
  // All six names in this table differ, so the birth lists as many metrics as the table has
  // entries.
  EXPECT_EQ(BirthCommandMetrics(dispatcher_.table()).size(), 6u);
  // Fifty messages with two requests each give 100 answers: the published Rebirth ones and the
  // queued 404 ones.
  EXPECT_EQ(answers_.size(), 100u);
}

}  // namespace
}  // namespace orvel::sdk::agent::command
