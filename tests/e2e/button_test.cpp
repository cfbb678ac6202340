// Buttons of the real daemon on the simulated device, over its socket: the binding to
// an action, and the action scripts from upload to deletion, as the interface-manager
// stand-in and the daemon's own audit service see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peripheral_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kButtons = "/api/v1/device/buttons";
constexpr std::string_view kActions = "/api/v1/device/buttons/actions";

// Within a test the steps share one device and one daemon, so the bindings and actions that one
// step leaves decide what the later ones are answered.
class ButtonTest : public PeripheralFixture {
 protected:
  void SetUp() override {
    PeripheralFixture::SetUp();
    // The uploads below carry just a name and a script, and under this mode they are accepted.
    dev_.WriteFile("/var/lib/orvel-edge/security/settings.json", R"({"fileVerificationMode": "none"})");
  }
  // The action takes its name from the "name" part: the file name action.sh is the same for each
  // upload and appears in no result.
  std::pair<int, json> UploadAction(const std::string& name, const std::string& content = "#!/bin/sh\nreboot\n") {
    return Upload(std::string(kActions) + "/upload", {{"name", name}, {"file", content, "action.sh"}});
  }
};

TEST_F(ButtonTest, BindingAnAction) {
  auto [status, body] = Call("GET", kButtons, "/SW1");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, json::parse(R"({"data": {"name": "SW1", "action": "disabled",
      "capabilities": {"actionOptions": ["factory-reset", "disabled"]}}})"));
  ToolCalls();
  // The current action is set again; no action sets nothing.
  EXPECT_EQ(Call("PATCH", kButtons, "/SW1", R"({"action": "disabled"})").first, 200);
  // The list changes two buttons in one request. SW2 comes without an action, so no setter runs
  // for it, but it still gets an audit record, with an empty action.
  EXPECT_EQ(Call("PATCH", kButtons, "", R"([{"name": "SW2"}, {"name": "SW1", "action": "factory-reset"}])").first,
            200);
  std::vector<std::string> setters;
  // Keeps just the setters, so reads such as "button --json" don't count. The match below is exact
  // in number and order: setting "disabled" on SW1 again must still reach the tool.
  for (const std::string& c : ToolCalls()) {
    if (c.find(" set_") != std::string::npos) setters.push_back(c);
  }
  EXPECT_THAT(setters, ElementsAre("button SW1 set_action disabled", "button SW1 set_action factory-reset"));
  // No action "door" was uploaded in this test, so the valid ones are the two reserved actions.
  EXPECT_EQ(Call("PATCH", kButtons, "/SW1", R"({"action": "door"})"),
            std::pair(400, Refusal(400, "button bad request: invalid action door for SW1, valid action are "
                                        "[factory-reset disabled]")));
  auto recs = daemon_.NewAudits();
  // One record from the first PATCH and two from the list, in the list's order; the refused "door"
  // adds none.
  ASSERT_EQ(recs.size(), 3u);
  ExpectChange(recs[0], R"(Button "SW1" configuration changed.)",
               {{"uri", "/device/buttons/SW1"}, {"action", "disabled"}});
  // The uri names the button itself, although the request went to the path of all buttons.
  ExpectChange(recs[1], R"(Button "SW2" configuration changed.)", {{"uri", "/device/buttons/SW2"}, {"action", ""}});
}

TEST_F(ButtonTest, ActionsFromUploadToDeletion) {
  auto [status, body] = UploadAction("door", "#!/bin/sh\necho open\n");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(dev_.ReadFile("/platform/ov-interface-mgmt/button-actions/door"), "#!/bin/sh\necho open\n");
  // The arrays compare in order, so the uploaded action must stand between the two reserved ones,
  // and the count includes those.
  EXPECT_EQ(Call("GET", kActions), std::pair(200, json::parse(R"({"data": [
      {"name": "factory-reset", "reserved": true}, {"name": "door", "reserved": false},
      {"name": "disabled", "reserved": true}], "count": 3})")));
  EXPECT_EQ(Call("GET", kButtons, "/SW2").second["data"]["capabilities"]["actionOptions"],
            json({"factory-reset", "door", "disabled"}));
  // This binding is what makes the first case below, the deletion of "door", be refused as in use.
  EXPECT_EQ(Call("PATCH", kButtons, "/SW2", R"({"action": "door"})").first, 200);

  // The form is used by the POST cases alone; a DELETE leaves it empty.
  struct Case {
    std::string method, path;
    std::vector<FormPart> form;
    int status;
    std::string message;
  } cases[] = {
      // In use: 400 for buttons.
      {"DELETE", "/door", {}, 400, "button action in use: action door is in use by interface SW2"},
      {"DELETE", "/factory-reset", {}, 400, "button action is reserved, action factory-reset is reserved"},
      {"DELETE", "/disabled", {}, 400, "button action is reserved, action disabled is reserved"},
      {"DELETE", "/ghost", {}, 400, "button action not found, action ghost not found"},
      {"POST", "/upload", {{"name", "disabled"}, {"file", "x", "a.sh"}}, 400,
       "button action already exists, action disabled already exists"},
      {"POST", "/upload", {{"name", "door"}, {"file", "x", "a.sh"}}, 400,
       "button action already exists, action door already exists"},
      {"POST", "/upload", {{"name", "gate"}}, 400, "http: no such file"},
      {"POST", "/upload", {{"name", "-gate"}, {"file", "x", "a.sh"}}, 400, kNameRule},
  };
  // Each case is refused and changes nothing, so "door" is still there, bound to SW2, after the
  // loop.
  for (const Case& c : cases) {
    auto [s, b] =
        c.method == "POST" ? Upload(std::string(kActions) + c.path, c.form) : Call(c.method, kActions, c.path);
    EXPECT_EQ(std::pair(s, b), std::pair(c.status, Refusal(c.status, c.message))) << c.method << " " << c.path;
  }

  // Releases the action first: the same DELETE was answered 400 while SW2 was bound to it, and is
  // now answered 204.
  EXPECT_EQ(Call("PATCH", kButtons, "/SW2", R"({"action": "disabled"})").first, 200);
  EXPECT_EQ(Call("DELETE", kActions, "/door").first, 204);
  EXPECT_FALSE(std::filesystem::exists(dev_.Path("/platform/ov-interface-mgmt/button-actions/door")));
  auto recs = daemon_.NewAudits();
  // The upload, the two accepted PATCHes of SW2 and the deletion make four; the eight refusals
  // leave no record.
  ASSERT_EQ(recs.size(), 4u);
  ExpectAudit(recs[0], "buttonActionChange", R"(Add button action "door")");
  ExpectAudit(recs[3], "buttonActionChange", R"(Remove button action "door")");
}

TEST_F(ButtonTest, NoButtonsNoActions) {
  dev_.WriteFile("/platform/ov-interface-mgmt/button.json", "[]");
  const json none = Refusal(400, "no buttons found in the system");
  EXPECT_EQ(Call("GET", kActions), std::pair(400, none));
  EXPECT_EQ(UploadAction("door"), std::pair(400, none));
  EXPECT_EQ(Call("DELETE", kActions, "/door"), std::pair(400, none));
  // One read of the buttons for each request: with an empty list, each ends there, before the tool
  // is asked for its actions.
  EXPECT_THAT(ToolCalls(), ElementsAre("button --json", "button --json", "button --json"));
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());

  // A failing action list fails the reads too.
  dev_.WriteFile("/platform/ov-interface-mgmt/button.json", R"([{"name": "SW1", "action": "disabled"}])");
  // A button has to be listed again before this, or the read would end as above without reaching
  // list_action. The fault is given without "--json", yet it applies to the command that carries
  // it.
  dev_.SetFault("ov-interface-mgmt", "button list_action", {.status = 1});
  EXPECT_EQ(Call("GET", kButtons),
            std::pair(500, Refusal(500, "failed to get actions: failed to execute command [ov-interface-mgmt button "
                                        "list_action --json]: exit status 1")));
}

}  // namespace
}  // namespace orvel::e2e
