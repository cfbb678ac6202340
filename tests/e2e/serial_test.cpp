// Serial ports of the real daemon on the simulated device, over its socket: the option
// maps by interface, the order of the setters, and the I/O state, as the
// interface-manager stand-in and the daemon's own audit service see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peripheral_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kSerials = "/api/v1/device/serials";

class SerialTest : public PeripheralFixture {
 protected:
  std::vector<std::string> Setters() {
    std::vector<std::string> out;
    for (std::string& c : ToolCalls()) {
      if (c.find(" set_") != std::string::npos) out.push_back(std::move(c));
    }
    return out;
  }
};

TEST_F(SerialTest, OptionMaps) {
  auto [status, body] = Call("GET", kSerials);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"][0]["capabilities"], json::parse(R"({
      "interfaceOptions": ["RS-232", "RS-485-2W", "RS-422", "RS-485-4W"],
      "pullUpDownResistorOptions": {"RS-232": [], "RS-422": [], "RS-485-2W": ["enabled", "disabled"],
                                    "RS-485-4W": ["enabled", "disabled"]},
      "terminatorOptions": {"RS-232": [], "RS-422": [], "RS-485-2W": ["enabled", "disabled"],
                            "RS-485-4W": ["enabled", "disabled"]}})"));
  // A terminator that cannot be set offers nothing under any interface.
  EXPECT_EQ(body["data"][1]["capabilities"]["terminatorOptions"],
            json::parse(R"({"RS-232": [], "RS-422": [], "RS-485-2W": [], "RS-485-4W": []})"));
  EXPECT_EQ(body["data"][0]["supportedBaudrates"][0], 300);

  // A disabled port offers nothing; lists the tool leaves out are null.
  dev_.WriteFile("/platform/ov-interface-mgmt/serialport.json",
                 R"([{"name": "COM3", "interface": "RS-232", "ioState": "disabled",
                      "supportedInterfaces": ["RS-232"], "supportedBaudrates": [9600]},
                     {"name": "COM4", "interface": "RS-232", "ioState": "enabled"}])");
  auto [s2, b2] = CallText("GET", std::string(kSerials));
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(json::parse(b2)["data"][0]["capabilities"],
            json::parse(R"({"interfaceOptions": [], "pullUpDownResistorOptions": {}, "terminatorOptions": {}})"));
  EXPECT_THAT(b2, ::testing::HasSubstr(R"("name":"COM4","device":"","interface":"RS-232","pullUpDownResistor":"",)"
                                       R"("terminator":"","supportedBaudrates":null,"supportedStopBits":null,)"
                                       R"("supportedDataBits":null,"supportedParities":null,)"
                                       R"("supportedFlowControls":null,"capabilities":{"interfaceOptions":null,)"));
  EXPECT_EQ(Call("PATCH", kSerials, "/COM3", R"({"interface": "RS-232"})"),
            std::pair(400, Refusal(400, "serial bad request: invalid interface RS-232 for COM3, valid interfaces are "
                                        "[]")));
  // A port the kind does not list: 404, not the tool's failure.
  EXPECT_EQ(Call("GET", kSerials, "/COM9"), std::pair(404, Refusal(404, R"(Serial "COM9" not found)")));
  // A quoted baud rate fails the read.
  dev_.WriteFile("/platform/ov-interface-mgmt/serialport.json",
                 R"([{"name": "COM1", "supportedBaudrates": ["9600"]}])");
  auto [s3, b3] = Call("GET", kSerials);
  EXPECT_EQ(s3, 500);
  EXPECT_THAT(b3["error"]["message"].get<std::string>(),
              ::testing::HasSubstr("json: cannot read a text into field QUBTInterface.supportedBaudrates "
                                   "(a whole number)"));
}

TEST_F(SerialTest, SettersRunInOrderAgainstTheInterfaceInForce) {
  struct Case {
    std::string port, body;
    int status;
    std::string message;
    std::vector<std::string> setters;
  } cases[] = {
      // RS-232 offers no terminator; RS-485-4W does, and the interface is set first.
      {"COM1", R"({"terminator": "enabled"})", 400,
       "serial bad request: invalid terminator enabled for COM1, valid terminators are []", {}},
      {"COM1", R"({"terminator": "enabled", "interface": "RS-485-4W"})", 200, "",
       {"serialport COM1 set_interface RS-485-4W", "serialport COM1 set_terminator enabled"}},
      {"COM1", R"({"interface": "RS-485-2W", "pullUpDownResistor": "enabled", "terminator": "enabled"})", 200, "",
       {"serialport COM1 set_interface RS-485-2W", "serialport COM1 set_pull_up_down enabled"}},
      // A refused setting runs nothing, not even an acceptable interface.
      {"COM1", R"({"interface": "RS-422", "pullUpDownResistor": "disabled"})", 400,
       "serial bad request: invalid pull up/down resistor disabled for COM1, valid pull up/down resistors are []", {}},
      {"COM2", R"({"interface": "RS-422"})", 400,
       "serial bad request: invalid interface RS-422 for COM2, valid interfaces are [RS-232 RS-485-2W]", {}},
      {"COM2", R"({"terminator": "disabled"})", 400,
       "serial bad request: invalid terminator disabled for COM2, valid terminators are []", {}},
      {"COM1", R"({"interface": "RS-999"})", 400,
       "Key: 'Info.Interface' Error:Field validation for 'Interface' failed on the 'oneof' tag", {}},
      // The current values again: nothing runs.
      {"COM2", R"({"interface": "RS-485-2W", "pullUpDownResistor": "enabled"})", 200, "", {}},
  };
  for (const Case& c : cases) {
    ToolCalls();
    auto [status, body] = Call("PATCH", kSerials, "/" + c.port, c.body);
    EXPECT_EQ(status, c.status) << c.body << body;
    if (!c.message.empty()) {
      EXPECT_EQ(body, Refusal(c.status, c.message)) << c.body;
    }
    EXPECT_EQ(Setters(), c.setters) << c.body;
  }
  EXPECT_EQ(Call("GET", kSerials, "/COM9/iostate"), std::pair(404, Refusal(404, R"(Serial "COM9" not found)")));
  auto recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 3u);
  ExpectChange(recs[0], R"(Serial "COM1" configuration changed.)",
               {{"uri", "/device/serials/COM1"}, {"interface", "RS-485-4W"}, {"terminator", "enabled"}});
  ExpectChange(recs[2], R"(Serial "COM2" configuration changed.)",
               {{"uri", "/device/serials/COM2"}, {"interface", "RS-485-2W"}, {"pullUpDownResistor", "enabled"}});
}

// A setter failing part-way: the interface stays changed, and nothing is audited.
TEST_F(SerialTest, APartialFailureKeepsTheInterface) {
  dev_.SetFault("ov-interface-mgmt", "serialport COM1 set_terminator", {.status = 1, .output = "no resistor\n"});
  EXPECT_EQ(Call("PATCH", kSerials, "/COM1", R"({"interface": "RS-485-4W", "terminator": "enabled"})"),
            std::pair(500, Refusal(500, "failed to set set_terminator for COM1: failed to configure QUBT interface: "
                                        "exit status 1, log: no resistor\n")));
  EXPECT_EQ(Call("GET", kSerials, "/COM1").second["data"]["interface"], "RS-485-4W");
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
}

TEST_F(SerialTest, IOState) {
  const json reboot = {{"message", "Please reboot the device to take effect"}};
  struct Case {
    std::string port, state;
    std::pair<int, json> answer;
    std::vector<std::string> calls;
  } cases[] = {
      // A word the tool would take for an option, or no plain word, never reaches it.
      {"COM1", "-h", {400, Refusal(400, "serial bad request: invalid iostate -h for COM1")}, {}},
      {"COM1", "on off", {400, Refusal(400, "serial bad request: invalid iostate on off for COM1")}, {}},
      {"COM2", "--json", {400, Refusal(400, "serial bad request: invalid iostate --json for COM2")}, {}},
      // Other words go to the tool, which refuses what it does not know.
      {"COM1", "on",
       {500, Refusal(500, "failed to set iostate for COM1: failed to configure QUBT interface: exit status 1, log: "
                          "invalid ioState \"on\"\n")},
       {"serialport COM1 --json", "serialport COM1 set_io_state on"}},
      // Only the characters count, not the length of the word.
      {"COM1", std::string(40, 'x'),
       {500, Refusal(500, "failed to set iostate for COM1: failed to configure QUBT interface: exit status 1, log: "
                          "invalid ioState \"" + std::string(40, 'x') + "\"\n")},
       {"serialport COM1 --json", "serialport COM1 set_io_state " + std::string(40, 'x')}},
      {"COM1", "", {200, reboot}, {"serialport COM1 --json"}},
      {"COM1", "N/A", {200, reboot}, {"serialport COM1 --json"}},
      {"COM2", "enabled", {500, Refusal(500, "iostate is not supported for COM2")}, {"serialport COM2 --json"}},
      {"COM1", "disabled", {200, reboot}, {"serialport COM1 --json", "serialport COM1 set_io_state disabled"}},
      // A port the kind does not list: 404, as for its other routes.
      {"COM9", "enabled", {404, Refusal(404, R"(Serial "COM9" not found)")},
       {"serialport COM9 --json", "serialport --json"}},
  };
  for (const Case& c : cases) {
    ToolCalls();
    EXPECT_EQ(Call("PUT", kSerials, "/" + c.port + "/iostate", json({{"state", c.state}}).dump()), c.answer)
        << c.state;
    EXPECT_EQ(ToolCalls(), c.calls) << c.state;
  }
  EXPECT_EQ(Call("GET", kSerials, "/COM9/iostate"), std::pair(404, Refusal(404, R"(Serial "COM9" not found)")));
  auto recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 3u);
  ExpectChange(recs[2], R"(Serial "COM1" iostate configuration changed.)",
               {{"uri", "/device/serials/COM1/iostate"}, {"state", "disabled"}, {"supported", false}});
}

}  // namespace
}  // namespace orvel::e2e
