// The buzzers and CAN ports of the real daemon on the simulated device, over its socket:
// the shared items and I/O-state handlers as the interface-manager stand-in sees them
// (its call log) and as the daemon's own audit service records them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peripheral_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends buzzer and CAN requests to the daemon and compares the answers with the calls the
// interface tool received and the audit records that followed. A normal change reads the item,
// runs a setter if the value differs, reads the item again and leaves one record; the I/O state
// follows a shorter path, with one read and a setter for whatever non-empty state is given.
// ToolCalls() empties the log it returns, so it is also called just to discard the calls of
// earlier steps. Later steps in a test build on the device state that earlier ones left.
constexpr std::string_view kBuzzers = "/api/v1/device/buzzers";
constexpr std::string_view kCans = "/api/v1/device/cans";

using PeripheralTest = PeripheralFixture;

TEST_F(PeripheralTest, ListsAndReadsTheDevicesItems) {
  auto [status, body] = Call("GET", kBuzzers);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, json::parse(R"({"data": [
      {"name": "Buzzer1", "state": "off", "capabilities": {"stateOptions": ["on", "off"]}},
      {"name": "Buzzer2", "state": "off", "capabilities": {"stateOptions": ["on", "off"]}}], "count": 2})"));
  // The maximum bit rate is answered as a text; a port without a terminator offers none.
  auto [s2, can2] = CallText("GET", std::string(kCans) + "/CAN2");
  // CallText compares the body as written, so the order of the keys and the quotes around the bit
  // rates count too; it also sends no user headers, and the read is answered all the same.
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(can2, R"({"data":{"name":"CAN2","deviceName":"can1","bitrate":"250000","terminator":"N/A",)"
                  R"("maximumSupportedBitrate":"1000000","capabilities":{"terminatorOptions":[]}}})");
  EXPECT_EQ(Call("GET", kCans, "/CAN1").second["data"]["capabilities"]["terminatorOptions"],
            json({"enabled", "disabled"}));
  // The log was not looked at until here, so it holds all three reads in the order of the
  // requests: the list, then CAN2, then CAN1.
  EXPECT_THAT(ToolCalls(), ElementsAre("buzzer --json", "can CAN2 --json", "can CAN1 --json"));

  // An unknown but well-formed name is no item of the kind: 404, not the tool's failure.
  const struct {
    std::string method;
    std::string_view base;
    std::string path, body, message;
  } unknown[] = {
      {"GET", kCans, "/CAN9", "", R"(Can "CAN9" not found)"},
      {"GET", kBuzzers, "/Buzzer9", "", R"(Buzzer "Buzzer9" not found)"},
      {"PATCH", kBuzzers, "/Buzzer9", R"({"state": "on"})", R"(Buzzer "Buzzer9" not found)"},
  };
  // The PATCH row carries a valid state, so the unknown name is the one reason left to refuse it.
  for (const auto& u : unknown) {
    EXPECT_EQ(Call(u.method, u.base, u.path, u.body), std::pair(404, Refusal(404, u.message))) << u.path;
  }
}

TEST_F(PeripheralTest, NoItemsAndEmptyLists) {
  dev_.WriteFile("/platform/ov-interface-mgmt/buzzer.json", "[]");
  dev_.WriteFile("/platform/ov-interface-mgmt/can.json", "[]");
  EXPECT_EQ(Call("GET", kBuzzers), std::pair(200, json::parse(R"({"data": [], "count": 0})")));
  EXPECT_EQ(Call("GET", kCans), std::pair(200, json::parse(R"({"data": [], "count": 0})")));
  // Besides checking the two list reads, this empties the log, so that the look after the loop
  // covers the PATCH requests alone.
  EXPECT_THAT(ToolCalls(), ElementsAre("buzzer --json", "can --json"));

  // An empty list and a null body are treated alike. Both answer "data" as null, unlike the GET
  // above, which answers an empty array.
  for (const char* body : {"[]", "null"}) {
    EXPECT_EQ(Call("PATCH", kBuzzers, "", body), std::pair(200, json::parse(R"({"data": null, "count": 0})")));
    EXPECT_EQ(Call("PATCH", kCans, "", body), std::pair(200, json::parse(R"({"data": null, "count": 0})")));
  }
  EXPECT_THAT(ToolCalls(), IsEmpty());
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
}

TEST_F(PeripheralTest, ChangesRunOnlyWhatDiffersAndAreAudited) {
  // Unchanged: the read before and the read after, no setter, one audit record.
  auto [s1, same] = Call("PATCH", kBuzzers, "/Buzzer1", R"({"state": "off"})");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(same["data"]["state"], "off");
  EXPECT_THAT(ToolCalls(), ElementsAre("buzzer Buzzer1 --json", "buzzer Buzzer1 --json"));
  // Changed, the body's name giving way to the path's.
  auto [s2, on] = Call("PATCH", kBuzzers, "/Buzzer1", R"({"name": "Buzzer2", "state": "on"})");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(on["data"]["state"], "on");
  // All three calls name Buzzer1 although the body said Buzzer2.
  EXPECT_THAT(ToolCalls(),
              ElementsAre("buzzer Buzzer1 --json", "buzzer Buzzer1 set_state on", "buzzer Buzzer1 --json"));
  // Nothing asked: the state is audited empty.
  EXPECT_EQ(Call("PATCH", kBuzzers, "/Buzzer2", "{}").first, 200);
  auto recs = daemon_.NewAudits();
  // Three requests give three records, though just one of them ran a setter. The size is asserted
  // because the records are indexed below.
  ASSERT_EQ(recs.size(), 3u);
  ExpectChange(recs[0], R"(Buzzer "Buzzer1" configuration changed.)",
               {{"uri", "/device/buzzers/Buzzer1"}, {"state", "off"}});
  ExpectChange(recs[1], R"(Buzzer "Buzzer1" configuration changed.)",
               {{"uri", "/device/buzzers/Buzzer1"}, {"state", "on"}});
  ExpectChange(recs[2], R"(Buzzer "Buzzer2" configuration changed.)",
               {{"uri", "/device/buzzers/Buzzer2"}, {"state", ""}});

  // CAN: the repeated terminator and the read-only texts run nothing; those given
  // non-empty are audited.
  ToolCalls();
  // The ToolCalls() before this drops the two reads of the Buzzer2 request, which would otherwise
  // appear in the next expectation.
  EXPECT_EQ(Call("PATCH", kCans, "/CAN1", R"({"terminator": "disabled", "bitrate": "125000", "deviceName": ""})").first,
            200);
  EXPECT_THAT(ToolCalls(), ElementsAre("can CAN1 --json", "can CAN1 --json"));
  auto [s3, set] = Call("PATCH", kCans, "", R"([{"name": "CAN1", "terminator": "enabled"}])");
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(set["count"], 1);
  EXPECT_EQ(set["data"][0]["terminator"], "enabled");
  // In the list form the name comes from the record, and the calls are the same as for a change by
  // path.
  EXPECT_THAT(ToolCalls(), ElementsAre("can CAN1 --json", "can CAN1 set_terminator enabled", "can CAN1 --json"));
  recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 2u);
  // The record holds what was asked, not what took effect: the bit rate 125000 is listed although
  // no setter ran for it. The empty deviceName is left out, whereas a buzzer's empty state above
  // is kept.
  ExpectChange(recs[0], R"(Can "CAN1" configuration changed.)",
               {{"uri", "/device/cans/CAN1"}, {"terminator", "disabled"}, {"bitrate", "125000"}});
  ExpectChange(recs[1], R"(Can "CAN1" configuration changed.)",
               {{"uri", "/device/cans/CAN1"}, {"terminator", "enabled"}});
}

TEST_F(PeripheralTest, RefusedValuesRunNoSetter) {
  // One refused request and all it may cause. An empty `calls` means the refusal came before the
  // tool was asked anything, as for a name beginning with a hyphen, which must not reach the
  // tool's command line.
  struct Case {
    std::string method;
    std::string_view base;
    std::string path, body;
    int status;
    std::string message;
    std::vector<std::string> calls;
  } cases[] = {
      // The record check comes before any tool call.
      {"PATCH",
       kBuzzers,
       "/Buzzer1",
       R"({"state": "loud"})",
       400,
       "Key: 'Info.State' Error:Field validation for 'State' failed on the 'oneof' tag",
       {}},
      {"PATCH",
       kCans,
       "/CAN1",
       R"({"terminator": "on"})",
       400,
       "Key: 'Info.Terminator' Error:Field validation for 'Terminator' failed on the 'oneof' tag",
       {}},
      // Outside the item's own options: the read, then the kind's text.
      {"PATCH",
       kCans,
       "/CAN2",
       R"({"terminator": "enabled"})",
       400,
       "can bad request: invalid terminator enabled for CAN2, valid states are []",
       {"can CAN2 --json"}},
      // Bodies that do not read as the record.
      {"PATCH", kBuzzers, "/Buzzer1", "", 400, "EOF", {}},
      {"PATCH",
       kBuzzers,
       "/Buzzer1",
       R"({"state": 1})",
       400,
       "json: cannot read a number into field Info.state (a text)",
       {}},
      {"PATCH", kCans, "", R"({"name": "CAN1"})", 400, "json: cannot read an object into a list of objects", {}},
      {"PATCH",
       kCans,
       "/CAN1",
       R"({"maximumSupportedBitrate": 5})",
       400,
       "json: cannot read a number into field Info.maximumSupportedBitrate (a text)",
       {}},
      // Names the rule refuses, or that the tool would read as an option.
      {"GET", kBuzzers, "/-x", "", 400, kNameRule, {}},
      {"GET", kCans, "/-h/iostate", "", 400, kNameRule, {}},
      {"PATCH", kCans, "/--json", R"({"terminator": "enabled"})", 400, kNameRule, {}},
      {"PUT", kCans, "/-x/iostate", R"({"state": "enabled"})", 400, kNameRule, {}},
      {"PATCH", kBuzzers, "", R"([{"name": "-x", "state": "on"}])", 400, kNameRule, {}},
      {"PATCH", kBuzzers, "", R"([{"state": "on"}])", 400, kNameRule, {}},
      {"GET", kBuzzers, "/a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q", "", 400, kNameRule, {}},
      {"GET", kBuzzers, "/a%20b", "", 400, kNameRule, {}},
  };
  // Among the names, the dotted one has 17 letters and 16 dots, 33 characters and so one over the
  // limit of 32. The list record without a name is refused by the same rule, as its length is 0.
  for (const Case& c : cases) {
    auto [status, body] = Call(c.method, c.base, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(body, Refusal(c.status, c.message)) << c.method << " " << c.path << " " << c.body;
    // Looking at the log in every round also empties it, so one row's calls cannot show up in the
    // next row's result.
    EXPECT_EQ(ToolCalls(), c.calls) << c.method << " " << c.path << " " << c.body;
  }
  // Checked once for the whole table: no refusal in it may leave a record.
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
}

// A list is handled record by record: the first change stays, with its audit record.
TEST_F(PeripheralTest, AListWhoseSecondRecordFailsKeepsTheFirst) {
  // The first record is valid and the second is not. The daemon does not check the whole list
  // beforehand and does not undo the first change when the second fails.
  auto [s1, b1] =
      Call("PATCH", kBuzzers, "", R"([{"name": "Buzzer1", "state": "on"}, {"name": "Buzzer2", "state": "x"}])");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(b1, Refusal(400, "Key: 'Info.State' Error:Field validation for 'State' failed on the 'oneof' tag"));
  auto [s2, b2] = Call("PATCH", kCans, "",
                       R"([{"name": "CAN1", "terminator": "enabled"}, {"name": "CAN2", "terminator": "enabled"}])");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(b2, Refusal(400, "can bad request: invalid terminator enabled for CAN2, valid states are []"));
  // Buzzer2 has no call, since "x" fails the record check before any read. CAN2 has one, since
  // "enabled" is a valid word in general and is refused only after the read shows that this port
  // offers no options.
  EXPECT_THAT(ToolCalls(), ElementsAre("buzzer Buzzer1 --json", "buzzer Buzzer1 set_state on", "buzzer Buzzer1 --json",
                                       "can CAN1 --json", "can CAN1 set_terminator enabled", "can CAN1 --json",
                                       "can CAN2 --json"));
  auto recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 2u);
  ExpectChange(recs[0], R"(Buzzer "Buzzer1" configuration changed.)",
               {{"uri", "/device/buzzers/Buzzer1"}, {"state", "on"}});
  ExpectChange(recs[1], R"(Can "CAN1" configuration changed.)",
               {{"uri", "/device/cans/CAN1"}, {"terminator", "enabled"}});
  // Read back from the device, the two buzzers show the partial result: the first changed and the
  // second as it was.
  EXPECT_EQ(Call("GET", kBuzzers, "/Buzzer1").second["data"]["state"], "on");
  EXPECT_EQ(Call("GET", kBuzzers, "/Buzzer2").second["data"]["state"], "off");

  // A failing setter answers 500 with the tool's words.
  dev_.SetFault("ov-interface-mgmt", "buzzer Buzzer2 set_state", {.status = 2, .output = "buzzer jammed\n"});
  // Buzzer2 is still "off" here, which matters: asking for the state it already has would run no
  // setter and never meet the fault.
  auto [s3, b3] = Call("PATCH", kBuzzers, "/Buzzer2", R"({"state": "on"})");
  EXPECT_EQ(s3, 500);
  // The message is built in layers: the setter and item, the tool's exit status, then its output
  // with the trailing line break kept.
  EXPECT_EQ(b3, Refusal(500, "failed to set set_state for Buzzer2: failed to configure QUBT interface: exit status 2, "
                             "log: buzzer jammed\n"));
  // A change whose setter failed is not audited.
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
}

// The maximum bit rate must be a JSON integer: a quoted one fails every read.
TEST_F(PeripheralTest, QuotedMaximumBitRateFailsTheRead) {
  // Only the quotes around maximumSupportedBitrate make this entry unreadable; the plain bitrate
  // beside it is expected to be a text.
  dev_.WriteFile("/platform/ov-interface-mgmt/can.json",
                 R"([{"name": "CAN1", "deviceName": "can0", "bitrate": "500000", "maximumSupportedBitrate": "1000000",
                      "ioState": "enabled", "terminator": "disabled"}])");
  // The shared end of all three messages. The list puts "interfaces" before it, a single item
  // "interface CAN1".
  const std::string why =
      "failed to unmarshal JSON: json: cannot read a text into field QUBTInterface.maximumSupportedBitrate "
      "(a whole number)";
  EXPECT_EQ(Call("GET", kCans), std::pair(500, Refusal(500, "failed to get interfaces: " + why)));
  EXPECT_EQ(Call("GET", kCans, "/CAN1"), std::pair(500, Refusal(500, "failed to get interface CAN1: " + why)));
  // The change fails in its first read, so no setter runs. Together the three requests make five
  // calls: one for the list, and two each for the GET and the PATCH of CAN1.
  EXPECT_EQ(Call("PATCH", kCans, "/CAN1", R"({"terminator": "enabled"})"),
            std::pair(500, Refusal(500, "failed to get interface CAN1: " + why)));
  // A failed read of an item lists the items once more, to tell an unknown name apart.
  EXPECT_THAT(ToolCalls(),
              ElementsAre("can --json", "can CAN1 --json", "can --json", "can CAN1 --json", "can --json"));
}

TEST_F(PeripheralTest, CanIOState) {
  EXPECT_EQ(Call("GET", kCans, "/CAN1/iostate"),
            std::pair(200, json::parse(R"({"data": {"state": "enabled", "supported": true}})")));
  // Reading a port without an I/O state succeeds and says so through "supported"; only setting it
  // is an error, as shown further down.
  EXPECT_EQ(Call("GET", kCans, "/CAN2/iostate"),
            std::pair(200, json::parse(R"({"data": {"state": "N/A", "supported": false}})")));
  ToolCalls();

  // Every PUT that succeeds answers this same text, even the one that sets nothing, so the answer
  // does not tell whether a setter ran.
  const json reboot = {{"message", "Please reboot the device to take effect"}};
  // An empty state sets nothing, and is audited as given.
  EXPECT_EQ(Call("PUT", kCans, "/CAN1/iostate", R"({"state": ""})"), std::pair(200, reboot));
  // One read and no second one: the answer is a fixed text and needs no fresh state.
  EXPECT_THAT(ToolCalls(), ElementsAre("can CAN1 --json"));
  // The current state is set again.
  EXPECT_EQ(Call("PUT", kCans, "/CAN1/iostate", R"({"state": "enabled", "supported": true})"), std::pair(200, reboot));
  EXPECT_EQ(Call("PUT", kCans, "/CAN1/iostate", R"({"state": "disabled"})"), std::pair(200, reboot));
  // Unlike a PATCH, the handler does not compare with the current state, so "enabled" is set
  // although CAN1 already has it.
  EXPECT_THAT(ToolCalls(), ElementsAre("can CAN1 --json", "can CAN1 set_io_state enabled", "can CAN1 --json",
                                       "can CAN1 set_io_state disabled"));
  EXPECT_EQ(Call("GET", kCans, "/CAN1/iostate").second["data"]["state"], "disabled");
  auto recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 3u);
  // "supported" is false because the body left it out, although CAN1 does support an I/O state:
  // the record repeats the request, not the device.
  ExpectChange(recs[0], R"(Can "CAN1" iostate configuration changed.)",
               {{"uri", "/device/cans/CAN1/iostate"}, {"state", ""}, {"supported", false}});
  ExpectChange(recs[1], R"(Can "CAN1" iostate configuration changed.)",
               {{"uri", "/device/cans/CAN1/iostate"}, {"state", "enabled"}, {"supported", true}});

  // A port without an I/O state refuses every request, "N/A" words refused first.
  ToolCalls();
  // The state itself is valid, so this passes the record check and is refused after the read of
  // CAN2, with 500 and not 400.
  EXPECT_EQ(Call("PUT", kCans, "/CAN2/iostate", R"({"state": "enabled"})"),
            std::pair(500, Refusal(500, "iostate is not supported for CAN2")));
  // An empty state would set nothing, yet it is refused as well: support is checked before the
  // state is found to be empty.
  EXPECT_EQ(Call("PUT", kCans, "/CAN2/iostate", R"({"state": ""})"),
            std::pair(500, Refusal(500, "iostate is not supported for CAN2")));
  // "N/A" is what a GET answers for CAN2, but it is not accepted as input, even though these
  // requests go to CAN1, which has an I/O state.
  for (const char* state : {"N/A", "on"}) {
    EXPECT_EQ(Call("PUT", kCans, "/CAN1/iostate", fmt::format(R"({{"state": "{}"}})", state)),
              std::pair(400, Refusal(400, "Key: 'IOState.State' Error:Field validation for 'State' failed on the "
                                          "'oneof' tag")));
  }
  // Just the two CAN2 requests reached the tool; the two words refused for CAN1 caused no call.
  EXPECT_THAT(ToolCalls(), ElementsAre("can CAN2 --json", "can CAN2 --json"));
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());

  // Set last, so that the earlier changes of CAN1 run without the fault. The setter runs for any
  // non-empty state, so the request below is sure to meet it.
  dev_.SetFault("ov-interface-mgmt", "can CAN1 set_io_state", {.status = 1, .output = "no\n"});
  EXPECT_EQ(Call("PUT", kCans, "/CAN1/iostate", R"({"state": "enabled"})"),
            std::pair(500, Refusal(500, "failed to set iostate for CAN1: failed to configure QUBT interface: exit "
                                        "status 1, log: no\n")));
}

}  // namespace
}  // namespace orvel::e2e
