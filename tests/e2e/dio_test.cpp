// Digital I/O of the real daemon on the simulated device, over its socket: the setters
// against the direction in force, and the hook scripts from upload to deletion, as the
// interface-manager stand-in and the daemon's own audit service see them.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peripheral_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr std::string_view kDios = "/api/v1/device/dios";
constexpr std::string_view kHooks = "/api/v1/device/dios/hooks";
constexpr std::string_view kItems = "/platform/ov-interface-mgmt/dio.json";
constexpr std::string_view kSettings = "/var/lib/orvel-edge/security/settings.json";

const std::string kDevice = R"([
  {"name": "DI1", "state": "high", "event": "none", "active": "yes", "direction": "input",
   "directionConfigurable": "yes", "hookName": "door"},
  {"name": "DI2", "state": "low", "event": "none", "active": "no", "direction": "input",
   "directionConfigurable": "no", "hookName": "none"},
  {"name": "DO1", "state": "low", "event": "none", "active": "yes", "direction": "output",
   "directionConfigurable": "yes", "hookName": "none"},
  {"name": "DO2", "state": "low", "event": "none", "active": "yes", "direction": "output",
   "directionConfigurable": "no", "hookName": "none"}])";

class DioTest : public PeripheralFixture {
 protected:
  void SetUp() override {
    PeripheralFixture::SetUp();
    dev_.WriteFile(kSettings, R"({"fileVerificationMode": "none"})");
  }
  // The setters the interface manager ran since the previous look.
  std::vector<std::string> Setters() {
    std::vector<std::string> out;
    for (std::string& c : ToolCalls()) {
      if (c.find(" set_") != std::string::npos) out.push_back(std::move(c));
    }
    return out;
  }
  std::pair<int, json> UploadHook(const std::string& name, const std::string& content = "#!/bin/sh\necho door\n") {
    return Upload(std::string(kHooks) + "/upload", {{"name", name}, {"file", content, "door.sh"}});
  }
  // The hook files that the daemon's upload directory still holds.
  std::vector<std::string> LeftOver() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(TempRoot() + "/device/dio", ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().string());
    }
    return out;
  }
};

TEST_F(DioTest, SettersFollowTheDirectionInForce) {
  struct Case {
    std::string item, body;
    int status;
    std::string message;  // "" on success
    std::vector<std::string> setters;
  } cases[] = {
      // The state is checked against the new direction, and set after it.
      {"DI1", R"({"direction": "output", "state": "low"})", 200, "",
       {"dio DI1 set_direction output", "dio DI1 set_state low"}},
      {"DO1", R"({"direction": "output", "state": "low"})", 200, "", {}},
      {"DO1", R"({"direction": "input", "event": "change", "hookName": "door"})", 200, "",
       {"dio DO1 set_direction input", "dio DO1 set_event change", "dio DO1 set_hook door"}},
      {"DI1", R"({"hookName": "none", "event": "rising", "active": false})", 200, "",
       {"dio DI1 set_event rising", "dio DI1 set_hook none"}},
      // An input has no level to set; an output no event and no hook, "none" included.
      {"DI2", R"({"state": "high"})", 400, "dio bad request: invalid state high for DI2, valid states are []", {}},
      {"DO1", R"({"event": "rising"})", 400, "dio bad request: invalid event rising for DO1, valid events are []", {}},
      {"DO1", R"({"hookName": "none"})", 400,
       "dio bad request: invalid hook name none for DO1, valid hook names are []", {}},
      {"DI1", R"({"hookName": "ghost"})", 400,
       "dio bad request: invalid hook name ghost for DI1, valid hook names are [door none]", {}},
      // A fixed direction refuses every direction, its own included.
      {"DI2", R"({"direction": "input"})", 400,
       "dio bad request: invalid direction input for DI2, valid states are []", {}},
      // A refused later setting runs not even the direction.
      {"DI1", R"({"direction": "output", "event": "rising"})", 400,
       "dio bad request: invalid event rising for DI1, valid events are []", {}},
      {"DI1", R"({"state": "middle"})", 400,
       "Key: 'Info.State' Error:Field validation for 'State' failed on the 'oneof' tag", {}},
  };
  for (const Case& c : cases) {
    dev_.WriteFile(kItems, kDevice);
    dev_.WriteFile("/platform/ov-interface-mgmt/dio-hooks.json", R"([{"name": "door", "path": "/x"}])");
    ToolCalls();
    auto [status, body] = Call("PATCH", kDios, "/" + c.item, c.body);
    EXPECT_EQ(status, c.status) << c.item << " " << c.body << " " << body;
    if (!c.message.empty()) {
      EXPECT_EQ(body, Refusal(c.status, c.message)) << c.body;
    }
    EXPECT_EQ(Setters(), c.setters) << c.item << " " << c.body;
  }
  auto recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 4u);
  ExpectChange(recs[0], R"(DIO "DI1" configuration changed.)",
               {{"uri", "/device/dios/DI1"}, {"direction", "output"}, {"state", "low"}, {"active", false}});
  ExpectChange(recs[2], R"(DIO "DO1" configuration changed.)",
               {{"uri", "/device/dios/DO1"}, {"direction", "input"}, {"event", "change"}, {"hookName", "door"},
                {"active", false}});
}

// Sending back an input's record as read changes nothing: its level is not settable.
TEST_F(DioTest, AnInputsRecordSentBack) {
  auto [status, read] = Call("GET", kDios, "/DI1");
  ASSERT_EQ(status, 200) << read;
  EXPECT_EQ(read["data"]["capabilities"], json::parse(R"({
      "stateOptions": {"input": [], "output": ["high", "low"]},
      "eventOptions": {"input": ["none", "rising", "falling", "change"], "output": []},
      "directionOptions": ["input", "output"],
      "hookNameOptions": {"input": ["none"], "output": []}})"));
  ToolCalls();
  auto [s2, body] = Call("PATCH", kDios, "/DI1", read["data"].dump());
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(body, Refusal(400, "dio bad request: invalid state high for DI1, valid states are []"));
  EXPECT_THAT(Setters(), IsEmpty());
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
  // A list sends each back in turn: the first refusal ends it.
  auto [s3, list] = Call("GET", kDios);
  auto [s4, refused] = Call("PATCH", kDios, "", list["data"].dump());
  EXPECT_EQ(s4, 400);
  EXPECT_EQ(refused, Refusal(400, "dio bad request: invalid state high for DI1, valid states are []"));
}

TEST_F(DioTest, HooksFromUploadToDeletion) {
  const std::string script = "#!/bin/sh\nlogger door opened\n";
  auto [status, body] = UploadHook("door", script);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, json::parse(R"({"data": {"name": "door"}, "message": "upload successfully"})"));
  auto calls = ToolCalls();
  ASSERT_FALSE(calls.empty());
  // The tool is handed the daemon's own private copy, named by the time of the upload.
  EXPECT_THAT(calls.back(), MatchesRegex("dio add_hook door " + TempRoot() +
                                         "/device/dio/hooks-[0-9]+/door-orvel-edge-[0-9]{8}T[0-9]{6}Z\\.sh"));
  // The tool keeps its own copy; the daemon's is gone with its directory.
  EXPECT_EQ(dev_.ReadFile("/platform/ov-interface-mgmt/dio-hooks/door"), script);
  EXPECT_THAT(LeftOver(), IsEmpty());

  EXPECT_EQ(Call("GET", kHooks), std::pair(200, json::parse(R"({"data": [{"name": "door", "reserved": false},
      {"name": "none", "reserved": true}], "count": 2})")));
  EXPECT_EQ(Call("PATCH", kDios, "/DI1", R"({"hookName": "door"})").first, 200);
  // In use by an item: 409, naming the first such item.
  EXPECT_EQ(Call("DELETE", kHooks, "/door"),
            std::pair(409, Refusal(409, "dio hook in use: hook door is in use by interface DI1")));
  EXPECT_EQ(Call("PATCH", kDios, "/DI1", R"({"hookName": "none"})").first, 200);
  ToolCalls();
  auto [s2, gone] = CallText("DELETE", std::string(kHooks) + "/door", "", Alice());
  EXPECT_EQ(s2, 204);
  EXPECT_EQ(gone, "");
  EXPECT_THAT(ToolCalls(), ElementsAre("dio --json", "dio list_hook --json",  // the items, with their options
                                       "dio list_hook --json", "dio --json",    // the hook, and who uses it
                                       "dio delete_hook door"));
  EXPECT_FALSE(std::filesystem::exists(dev_.Path("/platform/ov-interface-mgmt/dio-hooks/door")));

  auto recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 4u);
  ExpectAudit(recs[0], "dioHookChange", R"(Add dio hook "door")");
  EXPECT_EQ(recs[1]["name"], "configurationChange");
  EXPECT_EQ(recs[2]["name"], "configurationChange");
  ExpectAudit(recs[3], "dioHookChange", R"(Remove dio hook "door")");
}

TEST_F(DioTest, HookRefusals) {
  ASSERT_EQ(UploadHook("door").first, 200);
  ToolCalls();
  daemon_.NewAudits();
  struct Case {
    std::string method, path;
    std::vector<FormPart> form;  // for uploads
    int status;
    std::string message;
  } cases[] = {
      {"DELETE", "/none", {}, 400, "dio hook is reserved: hook none is reserved and cannot be deleted"},
      {"DELETE", "/ghost", {}, 400, "dio hook not found: hook ghost not found"},
      {"DELETE", "/-x", {}, 400, kNameRule},
      {"POST", "/upload", {{"name", "none"}, {"file", "x", "a.sh"}}, 400,
       "dio hook already exists: hook none already exists"},
      {"POST", "/upload", {{"name", "door"}, {"file", "x", "a.sh"}}, 400,
       "dio hook already exists: hook door already exists"},
      {"POST", "/upload", {{"name", "-x"}, {"file", "x", "a.sh"}}, 400, kNameRule},
      // The tool keeps its copy under the script's name: never a directory's.
      {"POST", "/upload", {{"name", ".."}, {"file", "x", "a.sh"}}, 400, kNameRule},
      {"POST", "/upload", {{"file", "x", "a.sh"}}, 400, kNameRule},
      {"POST", "/upload", {{"name", "gate"}}, 400, "missing 'file' in form-data"},
      {"POST", "/upload", {{"name", "gate"}, {"file", "x", "-a.sh"}}, 400,
       "invalid filename: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are allowed, and length must be "
       "between 1 and 255 characters"},
  };
  for (const Case& c : cases) {
    auto [status, body] = c.method == "POST" ? Upload(std::string(kHooks) + c.path, c.form)
                                             : Call(c.method, kHooks, c.path);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << body;
    EXPECT_EQ(body, Refusal(c.status, c.message)) << c.method << " " << c.path;
  }
  // Nothing was added or removed, and nothing audited.
  for (const std::string& call : ToolCalls()) {
    EXPECT_FALSE(call.starts_with("dio add_hook") || call.starts_with("dio delete_hook")) << call;
  }
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
  EXPECT_THAT(LeftOver(), IsEmpty());

  // The add call failing: its words, and no copy left behind.
  dev_.SetFault("ov-interface-mgmt", "dio add_hook", {.status = 1, .output = "hook store full\n"});
  EXPECT_EQ(UploadHook("gate"),
            std::pair(500, Refusal(500, "failed to add QUBT hook: exit status 1, log: hook store full\n")));
  EXPECT_THAT(LeftOver(), IsEmpty());
  // The upload verification applies: a wrong checksum is refused before anything runs.
  dev_.WriteFile(kSettings, R"({"fileVerificationMode": "checksum"})");
  ToolCalls();
  EXPECT_EQ(Upload(std::string(kHooks) + "/upload",
                   {{"name", "gate"}, {"file", "x", "gate.sh"}, {"checksum", std::string(128, 'a'), "gate.sha512"}}),
            std::pair(400, Refusal(400, "checksum verification failed")));
  EXPECT_THAT(ToolCalls(), IsEmpty());
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
}

TEST_F(DioTest, NoItemsNoHooks) {
  dev_.WriteFile(kItems, "[]");
  const json none = Refusal(400, "no DIOs found in the system");
  EXPECT_EQ(Call("GET", kHooks), std::pair(400, none));
  EXPECT_EQ(UploadHook("door"), std::pair(400, none));
  EXPECT_EQ(Call("DELETE", kHooks, "/door"), std::pair(400, none));
  EXPECT_EQ(Call("GET", kDios), std::pair(200, json::parse(R"({"data": [], "count": 0})")));
  for (const std::string& call : ToolCalls()) EXPECT_EQ(call, "dio --json");
}

// A temporary root that is no longer the daemon's own private directory is never
// written to: the upload is refused before its form is spooled.
TEST_F(DioTest, APlantedTemporaryRootRefusesUploads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's directory";
  const std::string root = TempRoot();
  ASSERT_FALSE(root.empty());
  const std::string elsewhere = tmp_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    std::string label, why;
    std::function<void()> plant;
  } cases[] = {
      {"a link", " is a link", [&] { std::filesystem::create_directory_symlink(elsewhere, root); }},
      {"another user's", " is owned by another user",
       [&] {
         std::filesystem::create_directory(root);
         ::chmod(root.c_str(), 0700);
         ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    c.plant();
    ToolCalls();
    EXPECT_EQ(UploadHook("door"), std::pair(500, Refusal(500, "temporary root " + root + c.why))) << c.label;
    EXPECT_THAT(ToolCalls(), IsEmpty()) << c.label;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.label;
    if (!std::filesystem::is_symlink(root)) {
      EXPECT_TRUE(std::filesystem::is_empty(root)) << c.label;
    }
  }
  std::filesystem::remove_all(root);
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
}

}  // namespace
}  // namespace orvel::e2e
