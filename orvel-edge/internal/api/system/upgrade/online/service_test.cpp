// The online upgrade resource on a real socket against the simulated device's package
// tools, with a task queue of its own and a fake audit service: answers, the command
// lines run (from the stand-ins' call log), the upgrade task and its audit records.
#include "orvel-edge/internal/api/system/upgrade/online/service.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/root.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::online {
namespace {

using nlohmann::json;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The common tail of the upgrade and install command lines, placed after the package names and
// after --dry-run. The update command has a shorter tail without --no-install-recommends, so its
// test spells that line out.
constexpr std::string_view kOptions = "-y --no-install-recommends --option=Dpkg::Progress-Fancy=0 -q=1";

class OnlineUpgradeResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : SimDevice::kPackageTools) {
      ASSERT_EQ(std::filesystem::canonical(RootPath(std::string("/usr/bin/") + tool)),
                std::filesystem::canonical(SimDevice::PlatformBin() + "/lib/apt-tools"));
    }
    ASSERT_TRUE(svc_.Start());
  }

  struct Answer {
    // Stays 0 when no HTTP answer came back; the body then holds the client's error text as a JSON
    // string.
    int status = 0;
    json body;
  };
  // Sends one request and returns its answer in a form the tests can compare. No body and an empty
  // body differ: only a given body, even an empty one, adds the Content-Type header.
  Answer Call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    // The user name sent here is what the upgrade test expects back as the task's triggeredBy.
    HttpRequest req{.method = method, .url = "http://_/api/v1/system/upgrade/online" + path,
                    .headers = {{"X-Auth-Username", "alice"}}, .body = body.value_or(""),
                    .timeout = std::chrono::seconds(60), .max_body_bytes = 0};
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    auto r = server_.client().Do(req);
    if (!r) return {0, r.error().message()};
    auto doc = ParseJson(r->body);
    // Text that does not parse as JSON is kept as a JSON string, so a failed comparison still
    // shows what the server sent.
    return {r->status, doc ? *doc : json(r->body)};
  }
  // The error body the resource answers with; Refusal(404, "x") gives
  // {"error":{"code":404,"message":"x"}}. Tests that compare only the body therefore check the
  // code written in it, not the HTTP status line.
  static json Refusal(int status, const std::string& message) {
    return {{"error", {{"code", status}, {"message", message}}}};
  }
  // Reads the call log and then deletes it, so each result holds just the command lines run since
  // the previous Calls. Two checks in one test never see the same line twice.
  std::vector<std::string> Calls() const {
    auto calls = dev_.Calls();
    // Removing a file that does not exist is no error, so this also works when no tool has run.
    std::filesystem::remove(dev_.Path("/platform/calls.log"));
    return calls;
  }
  // The task of an upgrade answer, once it ended.
  task_manager::TaskPtr Ended(const Answer& a) {
    // The checks here are EXPECT rather than ASSERT because a function that returns a value cannot
    // use the fatal macros.
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["message"], "check the task manager for progress");
    auto task = queue_.GetTaskByID(a.body["data"]["id"].get<std::string>());
    EXPECT_TRUE(task);
    if (!task) return nullptr;
    // Any state other than pending or running counts as ended, so a failed task is returned as
    // well and the caller checks which end it was. After 30 seconds the expectation fails and the
    // task is returned as it stands.
    EXPECT_TRUE(testutil::WaitFor([&] {
      auto s = (*task)->State();
      return s != task_manager::TaskState::kPending && s != task_manager::TaskState::kRunning;
    }, std::chrono::seconds(30)));
    return *task;
  }

  // The order of these members matters. svc_ is given boot_ and queue_, and server_ the router of
  // boot_, so those are declared first. Destruction runs the other way: the server goes first, the
  // device last.
  SimDevice dev_;
  audit::client::testutil::FakeAudit audit_;
  // Every test gets a new fixture and with it an empty queue, which is what lets tests assert that
  // no task was queued.
  task_manager::TaskQueue queue_{{}};
  testutil::TestBootstrap boot_;
  Service svc_{boot_, std::make_shared<osi::online::KRTProvider>(), queue_};
  web::testutil::TestServer server_{boot_.router()};
};

// The steps share one device and each changes it further: a source file is added, then /etc/apt is
// removed, then the package data is emptied, then dpkg-query is made to fail. Moving a step
// changes what the later ones see.
TEST_F(OnlineUpgradeResourceTest, Reads) {
  Answer packages = Call("GET", "/packages");
  EXPECT_EQ(packages.status, 200);
  EXPECT_EQ(packages.body["count"], 5);
  EXPECT_EQ(packages.body["data"][0]["name"], "base-files");
  // The whole answer is searched as text, so the name may not turn up in any field.
  EXPECT_EQ(packages.body.dump().find("oldtool"), std::string::npos);

  Answer upgradable = Call("GET", "/upgradable-packages");
  EXPECT_EQ(upgradable.status, 200);
  EXPECT_EQ(upgradable.body["count"], 3);
  // Comparing the whole entry at index 2 fixes the field names, the numeric size with its unit,
  // and the place of openssl as last of the three.
  EXPECT_EQ(upgradable.body["data"][2], json::parse(R"({"name":"openssl","version":"3.0.11-1~deb12u2",
      "architecture":"arm64","size":{"value":2280,"unit":"KB"},
      "description":"Secure Sockets Layer toolkit - cryptographic utility","newVersion":"3.0.15-1~deb12u1"})"));

  dev_.WriteFile("/etc/apt/sources.list.d/debian.sources",
                 "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n"
                 "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n");
  Answer sources = Call("GET", "/sources");
  EXPECT_EQ(sources.status, 200);
  // One stanza with two suites becomes two entries, so the count is 2 for a single file. The
  // Signed-By line does not show up in the options.
  EXPECT_EQ(sources.body, json::parse(R"({"data":[
      {"type":"deb","options":"","uri":"http://deb.debian.org/debian","suite":"bookworm","components":["main"]},
      {"type":"deb","options":"","uri":"http://deb.debian.org/debian","suite":"bookworm-updates",
       "components":["main"]}],"count":2})"));
  // A file with another ending fails the whole listing, even though it is empty and the valid file
  // is still there.
  dev_.WriteFile("/etc/apt/sources.list.d/debian.sources.save", "");
  EXPECT_EQ(Call("GET", "/sources").body, Refusal(500, "unknown source file format"));
  std::filesystem::remove_all(dev_.Path("/etc/apt"));
  EXPECT_EQ(Call("GET", "/sources").body, Refusal(500, "open /etc/apt/sources.list.d: no such file or directory"));

  // An empty list is [], never null.
  dev_.WriteFile("/platform/apt/packages.json", "{}");
  EXPECT_EQ(Call("GET", "/packages").body, json::parse(R"({"data":[],"count":0})"));
  EXPECT_EQ(Call("GET", "/upgradable-packages").body, json::parse(R"({"data":[],"count":0})"));
  // The error text joins the exit status and the tool's output, with the output's own newline
  // kept.
  dev_.SetFault("dpkg-query", "all", {.status = 2, .output = "boom\n"});
  EXPECT_EQ(Call("GET", "/packages").body, Refusal(500, "failed to get packages: exit status 2, log: boom\n"));
  // Reads leave no audit record, whether they succeeded or failed.
  EXPECT_THAT(audit_.posts(), IsEmpty());
}

TEST_F(OnlineUpgradeResourceTest, UpdateRefreshesAndRecordsMA39) {
  Answer a = Call("POST", "/update");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::parse(R"({"message":"update success"})"));
  EXPECT_THAT(Calls(), ElementsAre("apt-get update -y --option=Dpkg::Progress-Fancy=0 -q=1"));
  ASSERT_EQ(audit_.posts().size(), 1u);
  EXPECT_EQ(audit_.posts()[0], json::parse(R"({"auditId":"MA39","source":"System","sourceIp":"",
      "message":"Update upgradable apt package list","detail":""})"));

  dev_.SetFault("apt-get", "update", {.status = 100, .output = "E: Failed to fetch\n"});
  EXPECT_EQ(Call("POST", "/update").body,
            Refusal(500, "failed to update packages: exit status 100, log: E: Failed to fetch\n"));
  // The count is still the 1 from the successful update, so a failed update adds no record.
  EXPECT_EQ(audit_.posts().size(), 1u);
}

// Three upgrades run one after another, and the audit records of all three are compared at the
// end, in order.
TEST_F(OnlineUpgradeResourceTest, UpgradeRunsAsATaskAndItsEndIsAudited) {
  // Without a body: every package.
  Answer all = Call("POST", "/upgrade");
  EXPECT_EQ(all.body["data"]["name"], "online-upgrade");
  EXPECT_EQ(all.body["data"]["triggeredBy"], "alice");
  // The answer shows the task as it was when queued, which is why Ended polls the queue instead of
  // reading this body.
  EXPECT_EQ(all.body["data"]["state"], "pending");
  auto task = Ended(all);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->State(), task_manager::TaskState::kCompleted);
  EXPECT_THAT(task->Metadata()["log"], HasSubstr("Setting up openssl (3.0.15-1~deb12u1) ..."));
  // This also empties the call log, so the later check sees only the two install lines.
  EXPECT_THAT(Calls(), ElementsAre("apt upgrade " + std::string(kOptions)));

  // Named packages, each one argument, on the device as it was.
  std::filesystem::remove(dev_.Path("/platform/apt/packages.json"));
  task = Ended(Call("POST", "/upgrade", R"({"packages":["jq","curl"]})"));
  EXPECT_EQ(task->State(), task_manager::TaskState::kCompleted);
  task = Ended(Call("POST", "/upgrade", R"({"packages":["nosuch"]})"));
  EXPECT_EQ(task->State(), task_manager::TaskState::kFailed);
  // The task keeps the exit status under "error" and apt's output under "log", whereas a failed
  // update puts both into one message.
  EXPECT_EQ(task->Metadata()["error"], "failed to upgrade packages: exit status 100");
  EXPECT_THAT(task->Metadata()["log"], HasSubstr("E: Unable to locate package nosuch"));
  EXPECT_THAT(Calls(), ElementsAre("apt install jq curl " + std::string(kOptions),
                                   "apt install nosuch " + std::string(kOptions)));

  std::vector<std::string> messages;
  // The posts are read without another wait, so the record of a task has to be in by the time its
  // state is final.
  for (const json& p : audit_.posts()) {
    EXPECT_EQ(p["source"], "System");
    messages.push_back(p["auditId"].get<std::string>() + " " + p["message"].get<std::string>());
  }
  // Names are joined by a comma without a space. An upgrade of everything has no names, which
  // leaves two spaces in a row in the first message. MA40 stands for success and MA41 for failure.
  EXPECT_THAT(messages, ElementsAre("MA40 Apt upgrade  successful", "MA40 Apt upgrade jq,curl successful",
                                    "MA41 Apt upgrade nosuch failure"));
}

TEST_F(OnlineUpgradeResourceTest, DryRunOnlyWithExactlyTrue) {
  Answer dry = Call("POST", "/upgrade?dry-run=true");
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body["count"], 3);
  // A dry run fills in only the name and the two versions; architecture, size and description stay
  // empty, unlike in the /upgradable-packages answer.
  EXPECT_EQ(dry.body["data"][0], json::parse(R"({"name":"curl","version":"7.88.1-10+deb12u5","architecture":"",
      "size":{"value":0,"unit":""},"description":"","newVersion":"7.88.1-10+deb12u8"})"));
  dry = Call("POST", "/upgrade?dry-run=true", R"({"packages":["openssl"]})");
  EXPECT_EQ(dry.body["count"], 1);
  // An unknown package: one line, not apt's log.
  EXPECT_EQ(Call("POST", "/upgrade?dry-run=true", R"({"packages":["nosuch"]})").body,
            Refusal(404, R"(package "nosuch" not found)"));
  // Dry runs go through apt-get, the real upgrades through apt. The unknown package did reach the
  // tool, so its 404 comes after a run and not from the check of names.
  EXPECT_THAT(Calls(), ElementsAre("apt-get upgrade --dry-run " + std::string(kOptions),
                                   "apt-get install openssl --dry-run " + std::string(kOptions),
                                   "apt-get install nosuch --dry-run " + std::string(kOptions)));
  // A dry run is answered directly and leaves no task behind.
  EXPECT_TRUE(queue_.GetAllTasks().empty());

  // Any other value queues the real upgrade.
  auto task = Ended(Call("POST", "/upgrade?dry-run=TRUE"));
  ASSERT_TRUE(task);
  EXPECT_THAT(Calls(), ElementsAre("apt upgrade " + std::string(kOptions)));
}

TEST_F(OnlineUpgradeResourceTest, RefusedRequestsRunNothing) {
  // One bad name refuses the whole request, and the message names that one: ["curl","*"] is
  // refused for "*". A leading "-" and a trailing "-" or "+" have messages of their own, so "vim-"
  // is not reported as a malformed name.
  struct Case {
    std::string body;
    json answer;
  } cases[] = {
      {R"({"packages":["curl","-oAPT::Update::Pre-Invoke::=touch /tmp/x"]})",
       Refusal(400, R"(invalid package name "-oAPT::Update::Pre-Invoke::=touch /tmp/x": must not begin with "-")")},
      {R"({"packages":["--dry-run"]})", Refusal(400, R"(invalid package name "--dry-run": must not begin with "-")")},
      // Package names only (with an architecture at most): apt reads anything else as a
      // pattern, a file or a version.
      {R"({"packages":["."]})", Refusal(400, R"(invalid package name ".": not a Debian package name)")},
      {R"({"packages":["curl","*"]})", Refusal(400, R"(invalid package name "*": not a Debian package name)")},
      {R"({"packages":["a/b"]})", Refusal(400, R"(invalid package name "a/b": not a Debian package name)")},
      {R"({"packages":["./x.deb"]})", Refusal(400, R"(invalid package name "./x.deb": not a Debian package name)")},
      {R"({"packages":["curl=7.0"]})", Refusal(400, R"(invalid package name "curl=7.0": not a Debian package name)")},
      {R"({"packages":["Curl"]})", Refusal(400, R"(invalid package name "Curl": not a Debian package name)")},
      {R"({"packages":["curl:"]})", Refusal(400, R"(invalid package name "curl:": not a Debian package name)")},
      {R"({"packages":["libc6:amd64:x"]})",
       Refusal(400, R"(invalid package name "libc6:amd64:x": not a Debian package name)")},
      {R"({"packages":["c"]})", Refusal(400, R"(invalid package name "c": not a Debian package name)")},
      // apt would remove "vim" for "vim-" and install it for "vim+".
      {R"({"packages":["curl","vim-"]})", Refusal(400, R"(invalid package name "vim-": must not end in "-" or "+")")},
      {R"({"packages":["vim+"]})", Refusal(400, R"(invalid package name "vim+": must not end in "-" or "+")")},
      {R"({"packages":["libc6:arm64-"]})",
       Refusal(400, R"(invalid package name "libc6:arm64-": must not end in "-" or "+")")},
      {"{", Refusal(400, ParseJson("{").error().message())},
      {R"({"packages":"curl"})",
       Refusal(400, "json: cannot read a text into field UpgradeRequest.packages (a list of texts)")},
      {R"([])", Refusal(400, "json: cannot read an array into an object")},
  };
  for (const Case& c : cases) {
    // The names are checked the same way for a dry run, since that puts them on a command line
    // too.
    for (const char* query : {"", "?dry-run=true"}) {
      EXPECT_EQ(Call("POST", std::string("/upgrade") + query, c.body).body, c.answer) << c.body << query;
    }
  }
  // Checked once after the loop, so a single command, task or audit record from any of the cases
  // fails the test.
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_TRUE(queue_.GetAllTasks().empty());
  EXPECT_THAT(audit_.posts(), IsEmpty());
}

}  // namespace
}  // namespace orvel::edge::api::online
