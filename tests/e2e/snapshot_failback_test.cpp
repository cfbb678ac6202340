// Snapshot and system failback in the real daemon on a simulated device, over its socket,
// with the system-management tool's stand-in and the daemon's own audit service.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using platform::testutil::ErrorEnvelope;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;

// The two resources side by side: what differs between them.
struct Area {
  std::string base;         // "/api/v1/system/snapshot"
  std::string tool_area;    // the tool's area word
  std::string state_dir;    // the stand-in's record of the item
  std::string make;         // the route that makes it, and its task
  // Also picks the request type named in the refusals: "snapshot-create" expects SnapshotReq in
  // the message, any other value FailbackReq.
  std::string make_task;
  // Each is appended to base as it stands, so it must start with a slash.
  std::vector<std::string> needs_item;  // routes refused without it
  std::string missing;                  // their message
  // Ends with the tool's output, so it must keep the same text as the "disk busy" fault that the
  // first test sets.
  std::string info_error;               // GET with the tool's info exiting 1
};

// Filled by position: a field added to Area or moved there has to be added or moved here and in
// kFailback too.
const Area kSnapshot{"/api/v1/system/snapshot", "snapshot", "/platform/ov-system-mgmt/snapshot", "/create",
                     "snapshot-create", {"/restore", "/delete"},
                     "no snapshot available, please create a snapshot first",
                     "failed to get snapshot info: exit status 1, log: disk busy\n"};
// The tool's word for this area, "system-failback", differs from the "failback" used in the route,
// the state directory and the messages.
const Area kFailback{"/api/v1/system/failback", "system-failback", "/platform/ov-system-mgmt/failback", "/enable",
                     "failback-enable", {"/disable"},
                     "no system failback available, please enable system failback first",
                     "failed to get failback info: exit status 1, log: disk busy\n"};


// GoogleTest builds a new fixture for each test, so each starts with its own device and daemon,
// and no tasks, audit records or tool calls carry over.
class SnapshotFailbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // daemon that did not come up.
    ASSERT_TRUE(daemon_.ready());
  }
  // The variable belongs to the whole test process, so it is removed again before the next test.
  void TearDown() override { ::unsetenv("TZ"); }

  SimDevice dev_;
  // Must stay declared after dev_: it is built from the device, and members are destroyed in
  // reverse order, so the daemon goes before the device it uses.
  SimDaemon daemon_{dev_};
};

// Takes each area through three stages: no item, a failing info command, and bad request bodies.
// The task list is read once at the end, so a task queued by a refused request of either area
// would show there.
TEST_F(SnapshotFailbackTest, WithoutAnItemOrWithAFailingToolNothingIsQueued) {
  for (const Area& a : {kSnapshot, kFailback}) {
    SCOPED_TRACE(a.base);
    SimDaemon::Answer got = daemon_.Call("GET", a.base);
    EXPECT_EQ(got.status, 200);
    // Having no item is a normal answer to a GET, 200 with an empty object; only the routes that
    // need the item turn it into a 400.
    EXPECT_EQ(got.body, R"({"data":{}})");
    for (const std::string& route : a.needs_item) {
      got = daemon_.Call("POST", a.base + route);
      EXPECT_EQ(got.status, 400) << route;
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, a.missing)) << route;
    }

    // Set only after the checks without an item, which need info to work. The text starts with the
    // area's own word, so the snapshot's fault does not match the failback's info in the next
    // pass.
    dev_.SetFault("ov-system-mgmt", a.tool_area + " info", {.status = 1, .output = "disk busy\n"});
    got = daemon_.Call("GET", a.base);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(json::parse(got.body), ErrorEnvelope(500, a.info_error));
    // The same routes now give 500 instead of 400: a state that could not be read is not reported
    // as a missing item.
    for (const std::string& route : a.needs_item) {
      got = daemon_.Call("POST", a.base + route);
      EXPECT_EQ(got.status, 500) << route;
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(500, a.info_error)) << route;
    }

    // Bodies the create and enable routes refuse.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "EOF"},
        {"{", "unexpected end of JSON input"},
        {"{}", "Key: '" + std::string(a.make_task == "snapshot-create" ? "SnapshotReq" : "FailbackReq") +
                   ".Mode' Error:Field validation for 'Mode' failed on the 'required' tag"},
        {R"({"mode":"warm"})", "Key: '" +
                                   std::string(a.make_task == "snapshot-create" ? "SnapshotReq" : "FailbackReq") +
                                   ".Mode' Error:Field validation for 'Mode' failed on the 'oneof' tag"},
        {R"({"mode":1})", "json: cannot read a number into field " +
                              std::string(a.make_task == "snapshot-create" ? "SnapshotReq" : "FailbackReq") +
                              ".mode (a text)"},
    };
    for (const auto& [body, message] : bad) {
      // The empty body is sent with its content type spelled out, and the refusal expected is the
      // one for a body with nothing in it, "EOF". The body "{" is cut short instead and gets a
      // different message.
      got = body.empty() ? daemon_.Call("POST", a.base + a.make, "", {"-H", "Content-Type: application/json"})
                         : daemon_.Call("POST", a.base + a.make, body);
      EXPECT_EQ(got.status, 400) << body;
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, message)) << body;
    }
  }
  EXPECT_EQ(daemon_.Call("GET", "/api/v1/system/tasks").body, R"({"count":0,"data":[]})");
}

// The steps build on each other: restore and delete need the snapshot made first, and disable
// needs failback enabled. Each task is waited for before the next request, which also fixes the
// order of the tool calls compared at the end.
TEST_F(SnapshotFailbackTest, MakeRestoreAndRemoveAsTasks) {
  SimDaemon::Answer got =
      daemon_.Call("POST", "/api/v1/system/snapshot/create", R"({"mode":"hot"})", {"-H", "X-Auth-Username: alice"});
  ASSERT_EQ(got.status, 202) << got.body;
  json answer = json::parse(got.body);
  EXPECT_EQ(answer["message"], "check the task manager for progress");
  EXPECT_EQ(answer["data"]["name"], "snapshot-create");
  EXPECT_EQ(answer["data"]["triggeredBy"], "alice");
  EXPECT_EQ(answer["data"]["description"], "");
  // Checked on the raw text, since comparing parsed JSON objects would not show the order of their
  // keys.
  EXPECT_EQ(got.body.find(R"({"data":{"id":"task-)"), 0u);  // "data" first, then "message"
  json task = daemon_.WaitTask(answer["data"]["id"]);
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(task["metadata"]["log"], "Snapshot created (hot)\n");
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "systemSnapshot");  // MA17, as "System"
  EXPECT_EQ(daemon_.Audits(1).at(0)["source"], "System");

  // Replaces the creation time with a fixed one so that the whole answer can be compared. The
  // tool's "2024.03.05-09:07:00" comes back as "2024-03-05T09:07:00Z".
  dev_.WriteFile("/platform/ov-system-mgmt/snapshot/create-time", "2024.03.05-09:07:00");
  got = daemon_.Call("GET", "/api/v1/system/snapshot");
  EXPECT_EQ(got.body, R"({"data":{"createTime":"2024-03-05T09:07:00Z","size":{"value":1024,"unit":"MB"}}})");

  task = daemon_.WaitTask(json::parse(daemon_.Call("POST", "/api/v1/system/snapshot/restore").body)["data"]["id"]);
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "systemRestoreSnapshot");  // MA19
  // Counted after the restore's record has been seen, so a rise could only come from the delete.
  const size_t audits = daemon_.Audits(100).size();
  task = daemon_.WaitTask(json::parse(daemon_.Call("POST", "/api/v1/system/snapshot/delete").body)["data"]["id"]);
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(daemon_.Audits(100).size(), audits);  // a delete posts nothing
  EXPECT_EQ(daemon_.Call("GET", "/api/v1/system/snapshot").body, R"({"data":{}})");

  // Failback: enable, a record whose size is 0 still shows, disable.
  task = daemon_.WaitTask(
      json::parse(daemon_.Call("POST", "/api/v1/system/failback/enable", R"({"mode":"cold"})").body)["data"]["id"]);
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "failbackEnabled");  // MA31
  dev_.WriteFile("/platform/ov-system-mgmt/failback/create-time", "2024.03.05-09:07:00");
  // With a size of 0 and a creation time the item still exists, so the answer must hold "value":0
  // and not the empty object that stands for no item.
  dev_.WriteFile("/platform/ov-system-mgmt/failback/size-value", "0");
  EXPECT_EQ(daemon_.Call("GET", "/api/v1/system/failback").body,
            R"({"data":{"createTime":"2024-03-05T09:07:00Z","size":{"value":0,"unit":"MB"}}})");
  task = daemon_.WaitTask(json::parse(daemon_.Call("POST", "/api/v1/system/failback/disable").body)["data"]["id"]);
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "failbackDisabled");  // MA32

  // Create and enable run without asking for info first, while restore, delete and disable each
  // run info just before their own command. The other info calls come from the GETs: for the
  // snapshot, info runs four times, twice for GETs and twice as a check. The mode becomes a flag,
  // "hot" giving --hot, and delete and disable are run without --no-progress.
  EXPECT_THAT(dev_.Calls("ov-system-mgmt"),
              ElementsAre("ov-system-mgmt snapshot create -y --no-progress --hot",
                          "ov-system-mgmt snapshot info --json", "ov-system-mgmt snapshot info --json",
                          "ov-system-mgmt snapshot restore -y --no-progress", "ov-system-mgmt snapshot info --json",
                          "ov-system-mgmt snapshot delete -y", "ov-system-mgmt snapshot info --json",
                          "ov-system-mgmt system-failback enable -y --no-progress --cold",
                          "ov-system-mgmt system-failback info --json", "ov-system-mgmt system-failback info --json",
                          "ov-system-mgmt system-failback disable -y"));
}

TEST_F(SnapshotFailbackTest, FailedTasksAndEstimates) {
  // A failed snapshot keeps no log; a failed failback keeps the tool's output.
  dev_.SetFault("ov-system-mgmt", "snapshot create -y", {.status = 4, .output = "no space\n"});
  json task = daemon_.WaitTask(
      json::parse(daemon_.Call("POST", "/api/v1/system/snapshot/create", R"({"mode":"cold"})").body)["data"]["id"]);
  EXPECT_EQ(task["state"], "failed");
  EXPECT_EQ(task["metadata"], json({{"error", "failed to create snapshot: exit status 4"}, {"log", ""}}));
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "systemSnapshotFailure");  // MA18

  // Same status and output as the snapshot's fault above, so the differing "log" values come from
  // how the daemon treats the two tasks.
  dev_.SetFault("ov-system-mgmt", "system-failback enable -y", {.status = 4, .output = "no space\n"});
  task = daemon_.WaitTask(
      json::parse(daemon_.Call("POST", "/api/v1/system/failback/enable", R"({"mode":"hot"})").body)["data"]["id"]);
  EXPECT_EQ(task["state"], "failed");
  EXPECT_EQ(task["metadata"], json({{"error", "failed to enable failback: exit status 4"}, {"log", "no space\n"}}));
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "failbackEnableFailure");  // MA33

  // Short space (status 20) still answers the figures; another status is a failure.
  dev_.WriteFile("/platform/ov-system-mgmt/estimate/snapshot/required", "5000");
  // 10 MB available against 5000 MB required makes spaceSufficient false, yet the answer is still
  // a 200 with both figures.
  dev_.WriteFile("/platform/ov-system-mgmt/estimate/snapshot/available", "10");
  SimDaemon::Answer got = daemon_.Call("GET", "/api/v1/system/snapshot/estimate");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"data":{"estimatedSize":5000,"availableSize":10,"spaceSufficient":false,"unit":"MB"}})");
  // The estimate runs "enable" with --size, so this fault is separate from the earlier one on
  // "enable -y".
  dev_.SetFault("ov-system-mgmt", "system-failback enable --size", {.status = 3});
  got = daemon_.Call("GET", "/api/v1/system/failback/estimate");
  EXPECT_EQ(got.status, 500);
  // Unlike the info errors, this message ends at the exit status and carries no log part.
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(500, "failed to estimate failback size: exit status 3"));
}

}  // namespace
}  // namespace orvel::e2e
