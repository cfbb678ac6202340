// The allow-list resource on a real socket against the systemctl stand-in, with a fake
// audit service: answers, the change commands each route runs (from the stand-in's call
// log) and the MA21 records of both PATCH routes.
#include "orvel-edge/internal/api/system/service/service.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/root.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/osi/system/service/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::service {
namespace {

using osi::service::Info;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Answer = std::pair<int, std::string>;

// Builds the expected error answer. The ordered JSON keeps code before message, so the dumped text
// can be compared with the response body as a string.
Answer Refusal(int status, const std::string& message) {
  return {status, nlohmann::ordered_json({{"error", {{"code", status}, {"message", message}}}}).dump()};
}

// Checks the two rules of ChangeMessage without a server: a message needs a wanted state that
// differs from the old one or meets an unknown one, and a state not asked for takes its word from
// the old record when that is known.
TEST(ChangeMessageTest, WordsFromTheWantedElseTheOldStates) {
  struct Case {
    Info old, want;
    std::optional<std::string> message;
  } cases[] = {
      {{.name = "ssh", .active = true, .enabled = true},
       {.name = "ssh", .active = false},
       "Set service ssh deactivate and enabled"},
      {{.name = "ssh", .active = true, .enabled = true},
       {.name = "ssh", .enabled = false},
       "Set service ssh active and disabled"},
      {{.name = "ssh", .active = false, .enabled = false},
       {.name = "ssh", .active = true, .enabled = true},
       "Set service ssh active and enabled"},
      {{.name = "ssh", .active = true, .enabled = true},
       {.name = "ssh", .active = true, .enabled = true},
       std::nullopt},
      {{.name = "ssh", .active = true, .enabled = true}, {.name = "ssh"}, std::nullopt},
      // The old record unknown (its lookup failed): a wanted state always counts.
      {{.name = "ssh"}, {.name = "ssh", .active = false}, "Set service ssh deactivate"},
      {{.name = "ssh"}, {.name = "ssh", .enabled = true}, "Set service ssh enabled"},
      {{.name = "ssh"}, {.name = "ssh"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ChangeMessage(c.old, c.want), c.message) << c.want.ToJson().dump();
}

// Runs the component with its KRTProvider against the simulated device. A test sends requests
// through an HTTP client and then looks at the answer, at the systemctl commands that change a
// unit and at the posted audit records. Units resets the simulated units and the command log but
// not the audit records, so the result of Posted keeps growing within a test.
class ServicesResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ghost is listed but has no entry in units.json, which gives the tests a unit that the
    // allow-list knows and systemctl does not. getty@tty1 exists, but its name breaks the name
    // rule.
    dev_.WriteFile("/etc/orvel/orvel-edge/services/services.list", "ssh\nnginx\ngetty@tty1\nghost\n");
    Units(true, true);
    // Adds the routes to the router that server_ was built with, so it has to happen before a
    // test's first request.
    ASSERT_TRUE(svc_.Start());
  }

  // ssh as the test wants it; nginx disabled and stopped; getty@tty1 running. The call
  // log starts afresh.
  void Units(bool ssh_enabled, bool ssh_active) const {
    // The keys carry the .service suffix, while the allow-list and the logged commands use the
    // bare name.
    nlohmann::json units = {
        {"ssh.service",
         {{"enabled", ssh_enabled ? "enabled" : "disabled"},
          {"active", ssh_active ? "active" : "inactive"},
          {"description", "OpenBSD Secure Shell server"}}},
        {"nginx.service", {{"enabled", "disabled"}, {"active", "inactive"}, {"description", "A web server"}}},
        {"getty@tty1.service", {{"enabled", "enabled"}, {"active", "active"}, {"description", "Getty on tty1"}}},
    };
    dev_.WriteFile("/platform/systemctl/units.json", units.dump());
    // Without this, Changes would also return the commands of earlier steps in the same test.
    std::filesystem::remove(dev_.Path("/platform/calls.log"));
  }
  // Picks the calls that alter a unit, in log order. Queries such as show and is-active are
  // dropped, so an empty result means that nothing was changed, not that systemctl never ran.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const std::string& call : dev_.Calls()) {
      for (const char* verb : {"enable ", "disable ", "start ", "stop "}) {
        if (call.starts_with(std::string("systemctl ") + verb)) out.push_back(call);
      }
    }
    return out;
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // The header names the acting user, whom Posted expects as the source of each record. The 60 s
    // timeout is longer than the 30 s hang that one test sets, so the client would still be
    // waiting if the route answered only after the hang.
    HttpRequest req{.method = method, .url = "http://_" + path, .headers = {{"X-Auth-Username", "alice"}},
                    .body = body, .timeout = std::chrono::seconds(60), .max_body_bytes = 0};
    auto r = server_.client().Do(req);
    // A request that gets no response comes back as status 0 with the client's text, so it shows
    // up as a readable mismatch in the comparison.
    return r ? Answer{r->status, r->body} : Answer{0, r.error().message()};
  }
  // The MA21 messages posted so far, all as alice without detail.
  std::vector<std::string> Posted() const {
    std::vector<std::string> out;
    for (const auto& p : audit_.posts()) {
      EXPECT_EQ(p["auditId"], "MA21");
      EXPECT_EQ(p["source"], "alice");
      EXPECT_EQ(p["detail"], "");
      out.push_back(p["message"]);
    }
    return out;
  }

  // Declaration order matters. boot_ comes before svc_, which keeps a reference to it, and before
  // server_, which is built from its router. server_ is last and so is destroyed first, while the
  // svc_ that its handlers use still exists.
  SimDevice dev_;
  audit::client::testutil::FakeAudit audit_;
  testutil::TestBootstrap boot_;
  Service svc_{boot_, std::make_shared<osi::service::KRTProvider>(RootPath(osi::service::kConfigPath),
                                                                  RootPath(osi::service::kCustomPath))};
  web::testutil::TestServer server_{boot_.router()};
};

// The exact text of the ssh record in its starting state. Answers are compared as strings, so the
// field order counts.
const std::string kSsh = R"({"name":"ssh","description":"OpenBSD Secure Shell server","active":true,"enabled":true})";

TEST_F(ServicesResourceTest, Reads) {
  // The answer is ordered by name, although the allow-list file starts with ssh. ghost is left out
  // without failing the list, whereas asking for it by name below gives 404.
  EXPECT_EQ(Call("GET", "/api/v1/system/services"),
            Answer(200, R"({"data":[{"name":"getty@tty1","description":"Getty on tty1","active":true,"enabled":true},)"
                        R"({"name":"nginx","description":"A web server","active":false,"enabled":false},)" +
                            kSsh + R"(],"count":3})"));
  EXPECT_EQ(Call("GET", "/api/v1/system/services/ssh"), Answer(200, R"({"data":)" + kSsh + "}"));

  const std::string bad_name = validation::ErrInvalidName.message();
  struct Case {
    std::string path;
    Answer answer;
  } refusals[] = {
      {"/getty@tty1", Refusal(400, bad_name)},  // listed, but outside the name rule
      {"/ghost", Refusal(404, "service ghost not found")},
      {"/cron", Refusal(404, "service cron not found")},
  };
  for (const Case& c : refusals) EXPECT_EQ(Call("GET", "/api/v1/system/services" + c.path), c.answer) << c.path;

  // Without the allow-list directory the list is empty and still answers 200, with data as [] from
  // ListJson.
  std::filesystem::remove_all(dev_.Path("/etc/orvel/orvel-edge/services"));
  EXPECT_EQ(Call("GET", "/api/v1/system/services"), Answer(200, R"({"data":[],"count":0})"));
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_THAT(Posted(), IsEmpty());
}

// The request names only active, yet the message ends in "and enabled", because this route
// compares the old record with the re-read one, which carries both states.
TEST_F(ServicesResourceTest, PatchOneRunsWhatDiffersAndAuditsWhatSystemdReports) {
  // The body's name gives way to the path's; the description is ignored.
  EXPECT_EQ(Call("PATCH", "/api/v1/system/services/ssh", R"({"name":"nginx","description":"x","active":false})"),
            Answer(200, R"({"data":{"name":"ssh","description":"OpenBSD Secure Shell server","active":false,)"
                        R"("enabled":true}})"));
  EXPECT_THAT(Changes(), ElementsAre("systemctl stop ssh"));
  EXPECT_THAT(Posted(), ElementsAre("Set service ssh deactivate and enabled"));

  // A stop that systemd takes but that leaves the unit running: the record after the
  // change is the same as before, so nothing is posted.
  Units(true, true);
  dev_.SetFault("systemctl", "stop", {.output = ""});
  EXPECT_EQ(Call("PATCH", "/api/v1/system/services/ssh", R"({"active":false})"),
            Answer(200, R"({"data":)" + kSsh + "}"));
  // The command did run, so the missing audit record comes from the unchanged state and not from a
  // skipped stop.
  EXPECT_THAT(Changes(), ElementsAre("systemctl stop ssh"));
  // Still the one record from the first request, since Units does not clear the posts.
  EXPECT_EQ(Posted().size(), 1u);
}

// ssh asks for one change and gets one command. nginx starts out disabled and stopped, so it needs
// two, with enable before start. Commands and audit records follow the order of the request.
TEST_F(ServicesResourceTest, PatchListAuditsEachRequestInOrder) {
  Units(true, true);
  EXPECT_EQ(Call("PATCH", "/api/v1/system/services",
                 R"([{"name":"ssh","enabled":false},{"name":"nginx","enabled":true,"active":true}])"),
            Answer(200, R"({"data":[{"name":"ssh","description":"OpenBSD Secure Shell server","active":true,)"
                        R"("enabled":false},{"name":"nginx","description":"A web server","active":true,)"
                        R"("enabled":true}],"count":2})"));
  EXPECT_THAT(Changes(), ElementsAre("systemctl disable ssh", "systemctl enable nginx", "systemctl start nginx"));
  EXPECT_THAT(Posted(), ElementsAre("Set service ssh active and disabled", "Set service nginx active and enabled"));

  // The list route audits the request itself, also when systemd did not follow it.
  Units(true, true);
  dev_.SetFault("systemctl", "stop", {.output = ""});
  // The answer carries the re-read record, which still says active, so it equals kSsh although the
  // audit record says deactivate.
  EXPECT_EQ(Call("PATCH", "/api/v1/system/services", R"([{"name":"ssh","active":false}])"),
            Answer(200, R"({"data":[)" + kSsh + R"(],"count":1})"));
  EXPECT_EQ(Posted().back(), "Set service ssh deactivate and enabled");
}

// A wanted state that equals the current one, is absent or is null counts as no change on both
// routes. The request still answers 200.
TEST_F(ServicesResourceTest, EqualStatesRunAndPostNothing) {
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/ssh", R"({"active":true,"enabled":true})"},
           {"/ssh", "{}"},
           {"/ssh", R"({"active":null})"},
           {"", R"([{"name":"ssh","active":true,"enabled":true},{"name":"nginx","enabled":false}])"},
           {"", R"([{"name":"ssh"}])"},
       }) {
    // Reset for each case, so that Changes covers this request alone.
    Units(true, true);
    EXPECT_EQ(Call("PATCH", "/api/v1/system/services" + path, body).first, 200) << body;
    EXPECT_THAT(Changes(), IsEmpty()) << body;
  }
  // One check after the loop is enough, because posts add up over the cases.
  EXPECT_THAT(Posted(), IsEmpty());
  // An empty array and null both leave data null, unlike GET, which answers [] for an empty list.
  EXPECT_EQ(Call("PATCH", "/api/v1/system/services", "[]"), Answer(200, R"({"data":null,"count":0})"));
  EXPECT_EQ(Call("PATCH", "/api/v1/system/services", "null"), Answer(200, R"({"data":null,"count":0})"));
}

// A systemctl that hangs is killed at the system tools' limit (shortened here): its route
// answers as it does when that systemctl fails, and its place among the platform tools
// comes back. (Without the limit each would answer, 30 s later, as if nothing had hung.)
TEST_F(ServicesResourceTest, AHungSystemctlFailsItsRouteAtItsLimitAndGivesItsPlaceBack) {
  // The fault field is the systemctl subcommand that hangs. The list case fails on getty@tty1, the
  // first unit in its order, and that one failure refuses the whole list.
  struct Case {
    std::string fault, method, path, body;
    Answer answer;
  } cases[] = {
      {"show", "GET", "/ssh", "",
       Refusal(500, "failed to build info for service ssh: failed to get description: signal: killed")},
      {"show", "GET", "", "",
       Refusal(500, "failed to build info for service getty@tty1: failed to get description: signal: killed")},
      {"stop", "PATCH", "/ssh", R"({"active":false})", Refusal(500, "failed to stop service ssh: signal: killed")},
      // A state query that fails reads as "no".
      {"is-active", "GET", "/ssh", "",
       Answer(200, R"({"data":{"name":"ssh","description":"OpenBSD Secure Shell server","active":false,)"
                   R"("enabled":true}})")},
  };
  // Holds for the rest of the test. At 300 ms against a 30 s hang, each case ends by the kill and
  // not by the command finishing.
  cmdutils::ScopedSystemToolLimit limit(std::chrono::milliseconds(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.fault);
    Units(true, true);
    dev_.SetFault("systemctl", c.fault, {.delay = 30});
    EXPECT_EQ(Call(c.method, "/api/v1/system/services" + c.path, c.body), c.answer);
    // Zero shows that the killed call released its place; a leaked one would still be counted
    // here.
    EXPECT_EQ(cmdutils::ToolPlaces().running(), 0u);
    // Clears the fault, so that the next case hangs only at its own subcommand and the GET after
    // the loop meets none.
    std::filesystem::remove_all(dev_.Path("/platform/systemctl/fault"));
  }
  // The failed stop posts nothing, because PatchOne throws on the SetInfo error before it reaches
  // the audit call.
  EXPECT_THAT(Posted(), IsEmpty());
  // The unit is as it was; the same route runs afresh.
  EXPECT_EQ(Call("GET", "/api/v1/system/services/ssh"), Answer(200, R"({"data":)" + kSsh + "}"));
}

// Covers refusals from the name check, the body, the record and the provider. ghost is listed but
// unknown to systemctl, cron is not listed: both are 404, with different texts. A list record
// without a name fails the name rule just like a malformed one.
TEST_F(ServicesResourceTest, PatchRefusals) {
  const std::string bad_name = validation::ErrInvalidName.message();
  struct Case {
    std::string path, body;
    Answer answer;
  } cases[] = {
      {"/getty@tty1", R"({"active":false})", Refusal(400, bad_name)},
      {"/ssh", "", Refusal(400, "EOF")},
      {"/ssh", "{", Refusal(400, ParseJson("{").error().message())},
      {"/ssh", R"({"active":"no"})",
       Refusal(400, "json: cannot read a text into field Info.active (a true/false value)")},
      {"/ghost", R"({"active":true})", Refusal(404, "service ghost does not exist")},
      {"/cron", R"({"active":true})", Refusal(404, "service cron not found")},
      {"", "", Refusal(400, "EOF")},
      {"", R"({"name":"ssh"})", Refusal(400, "json: cannot read an object into a list of objects")},
      {"", R"([{"name":"ssh"},{"name":7}])", Refusal(400, "json: cannot read a number into field Info.name (a text)")},
      {"", R"([{"name":"getty@tty1","active":false}])", Refusal(400, bad_name)},
      {"", R"([{"active":false}])", Refusal(400, bad_name)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call("PATCH", "/api/v1/system/services" + c.path, c.body), c.answer) << c.path << " " << c.body;
  }
  // Nothing is reset between the cases, so a change made by one of them would still be in the log
  // here.
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_THAT(Posted(), IsEmpty());

  // The first failure ends the list; what came before stays changed and audited.
  EXPECT_EQ(
      Call("PATCH", "/api/v1/system/services", R"([{"name":"ssh","active":false},{"name":"ghost","active":true}])"),
      Refusal(404, "service ghost does not exist"));
  // The 404 answer does not mention ssh, so the log and the audit record are what show that its
  // stop went through.
  EXPECT_THAT(Changes(), ElementsAre("systemctl stop ssh"));
  EXPECT_THAT(Posted(), ElementsAre("Set service ssh deactivate and enabled"));
}

}  // namespace
}  // namespace orvel::edge::api::service
