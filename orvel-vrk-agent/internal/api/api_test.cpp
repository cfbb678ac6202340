/*
 * Runs the daemon operations against a fake daemon that gives a prepared answer and records the
 * requests it received. The tests check both sides: the method, target, headers and body that were
 * sent, and the record or exact error text that came back. One table of operations drives the
 * checks common to all of them, and separate tests cover the special rules of ping, reboot, script
 * upload, task ids and decoding. Within a test, Restart comes before a new answer is prepared.
 */
#include "orvel-vrk-agent/internal/api/api.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::api {
namespace {

using namespace edge_model;

class ApiTest : public testutil::FakeDaemonTest {};

// An operation called for its error alone.
using Call = std::function<Status()>;
// Drops the record, so that operations with different result types fit the one Call signature in
// the table.
template <class T>
Status ErrorOf(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

// One row of the table: the request an operation should send, the text its error should start
// with, and the call itself.
struct Operation {
  std::string method;
  std::string target;
  std::string text;  // the operation's error text before ": %w"
  Call call;
};

// The order of the rows matters: the test calls them in turn and compares the request at each
// index with the row at the same index. A new operation in api.h needs a row here to get the
// common error checks.
const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"GET", "/api/_/ping", "failed to ping", [] { return Ping(); }},
      {"GET", "/api/v1/device/info/deviceinfo", "failed to get device info", [] { return ErrorOf(GetDeviceInfo()); }},
      {"GET", "/api/v1/device/info/hostname", "failed to get hostname", [] { return ErrorOf(GetHostname()); }},
      {"GET", "/api/v1/device/info/imageinfo", "failed to get image info", [] { return ErrorOf(GetImageInfo()); }},
      {"GET", "/api/v1/device/info/cpu", "failed to get CPU info", [] { return ErrorOf(GetCPUInfo()); }},
      {"GET", "/api/v1/device/info/memory", "failed to get memory info", [] { return ErrorOf(GetMemoryInfo()); }},
      {"GET", "/api/v1/device/gps", "failed to get gps info", [] { return ErrorOf(GetGpsInfoResp()); }},
      {"GET", "/api/v1/device/network/ethernets", "failed to get ethernet info",
       [] { return ErrorOf(GetEthernetInfoResp()); }},
      {"GET", "/api/v1/device/network/cellulars", "failed to get cellular info",
       [] { return ErrorOf(GetCellularInfoResp()); }},
      {"GET", "/api/v1/device/network/wifis", "failed to get wifi info", [] { return ErrorOf(GetWifiInfoResp()); }},
      {"GET", "/api/v1/device/network/route", "failed to get route info", [] { return ErrorOf(GetRouteInfoResp()); }},
      {"GET", "/api/v1/device/disks", "failed to get disk info", [] { return ErrorOf(GetDisksInfo()); }},
      {"GET", "/api/v1/device/partitions", "failed to get partitions", [] { return ErrorOf(GetPartitions()); }},
      {"PATCH", "/api/v1/security/settings", "failed to update security settings",
       [] { return ErrorOf(UpdateSecuritySettings({"none"})); }},
      {"POST", "/api/v1/system/reboot", "failed to reboot device", [] { return Reboot(); }},
      {"POST", "/api/v1/system/upload-and-execute?mode=file", "failed to run script",
       [] { return ErrorOf(RunScript("echo", "install_run_script.sh", "file")); }},
      {"GET", "/api/v1/system/tasks/task-1", "failed to get task status",
       [] { return ErrorOf(GetTaskStatus("task-1")); }},
  };
  return ops;
}

// The daemon's error answers reach every operation as validation failures with the
// daemon's status; without a daemon the status is 0.
TEST_F(ApiTest, EveryOperationNamesItselfTheCauseAndTheStatus) {
  // Prepared once, this answer serves every call of the loop below.
  daemon_->Answer(500, R"({"error":{"code":500,"message":"boom"}})");
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.target);
    Status st = op.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), op.text +
                                        ": response validation failed: missing required 'data' field in response, "
                                        "raw data: map[error:map[code:500 message:boom]], status code: 500");
  }
  auto seen = daemon_->Requests();
  // Equal counts show that each operation sent a single request even on a 500, so nothing was
  // retried. The assertion also stops the test before the loop could index past the shorter list.
  ASSERT_EQ(seen.size(), Operations().size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, Operations()[i].method);
    EXPECT_EQ(seen[i].target, Operations()[i].target);
  }

  // Destroying the fake daemon makes the next calls fail on connecting. This has to come after its
  // recorded requests were read.
  daemon_.reset();
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.target);
    Status st = op.call();
    ASSERT_FALSE(st);
    // Only the start and the end of the message are compared, which leaves the middle of the
    // connection error free to change.
    EXPECT_TRUE(st.error().message().starts_with(op.text + ": ")) << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(": connect: no such file or directory, status code: 0"))
        << st.error().message();
  }
}

TEST_F(ApiTest, TaskNotFound) {
  // A missing task has no error kind of its own: the 404 shows only in the message, through the
  // daemon's text and the status.
  daemon_->Answer(404, R"({"error":{"code":404,"message":"task not found"}})");
  auto t = GetTaskStatus("task-gone");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "failed to get task status: response validation failed: missing required 'data' field in response, "
            "raw data: map[error:map[code:404 message:task not found]], status code: 404");
}

// A task id names one task: it cannot reach another resource or add a query.
TEST_F(ApiTest, TaskIdStaysOnePathSegment) {
  daemon_->Answer(200, R"({"data":{"id":"x","state":"completed","metadata":{"log":"done\n"}}})");
  // The dots stay, as they are allowed marks, but the slash becomes %2F, which keeps ".." from
  // being a segment of its own. The question mark, space and hash become %3F, %20 and %23, while
  // "=" passes unchanged.
  auto t = GetTaskStatus("../reboot?a=b c#d");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Metadata["log"], "done\n");
  EXPECT_EQ(daemon_->Requests().at(0).target, "/api/v1/system/tasks/..%2Freboot%3Fa=b%20c%23d");
}

TEST_F(ApiTest, PingNeedsStatus200) {
  daemon_->Answer(200, R"({"data":"pong"})");
  EXPECT_TRUE(Ping());
  Restart();
  // The body is the same as before, so the status alone makes the difference.
  daemon_->Answer(201, R"({"data":"pong"})");
  Status st = Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to ping: status code: 201");
}

// The daemon's success answer to a reboot has no "data"; any other failure is one.
TEST_F(ApiTest, RebootSucceedsOnStatus200Alone) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // The first row has no "data" and succeeds through its status 200. The 202 row succeeds the
  // other way round: its body passes the answer checks, so the status is not consulted. In the 500
  // row "data" is present, yet the request must still count as failed. The 204 row has an empty
  // body and no status 200 to excuse it.
  const std::vector<Case> cases = {
      {200, R"({"message":"rebooting"})", true},
      {200, R"({"data":null})", true},
      {202, R"({"data":null})", true},
      {409, R"({"error":{"code":409,"message":"task is currently in pending or running state"}})", false},
      {500, R"({"data":null,"message":"reboot failed"})", false},
      {204, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Starts the round with an empty request list, which the count of one below relies on.
    Restart();
    daemon_->Answer(c.status, c.body);
    Status st = Reboot();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    auto seen = daemon_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    // The reboot is a POST without a body: its length is sent as 0 and no content type is given.
    EXPECT_EQ(seen[0].Header("Content-Length"), "0");
    EXPECT_EQ(seen[0].Header("Content-Type"), "");
  }
}

TEST_F(ApiTest, RunScriptUploadsTheFileAndReadsTheQueuedTask) {
  // The upload is answered with 202, which RunScript accepts because it looks only at whether the
  // record decoded.
  daemon_->Answer(202, R"({"data":{"id":"task-7","name":"upload-and-execute","state":"pending",)"
                       R"("taskConfig":{"timeoutMinutes":60}},"message":"check the task manager for progress"})");
  // Only the exact "bundle" selects the bundle upload; the other three spellings, at indexes 1 to
  // 3 below, must all go out as a file.
  for (std::string_view mode : {"bundle", "file", "", "Bundle"}) {
    auto t = RunScript("#!/bin/sh\necho hi\n", "install_run_script.sh", mode);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->ID, "task-7");
    EXPECT_EQ(t->TaskConfig.TimeoutMinutes, 60);
  }
  auto seen = daemon_->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/v1/system/upload-and-execute?mode=bundle");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(seen[i].target, "/api/v1/system/upload-and-execute?mode=file");
  const std::string type = seen[1].Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is read back from the header, so the test does not depend on how it is chosen.
  const std::string b = type.substr(type.find('=') + 1);
  // The script's own final newline is kept, and a separate CRLF follows it before the closing
  // boundary. Losing either would change the uploaded file or break the multipart framing.
  EXPECT_EQ(seen[1].body, "--" + b +
                              "\r\nContent-Disposition: form-data; name=\"file\"; "
                              "filename=\"install_run_script.sh\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                              "#!/bin/sh\necho hi\n\r\n--" + b + "--\r\n");
}

TEST_F(ApiTest, RecordsAndListsDecode) {
  // The second entry has no "ethernet" member and must still decode, so a missing member is not an
  // error.
  daemon_->Answer(200, R"({"data":[{"name":"LAN1","ethernet":{"linkSpeed":1000}},{"name":"LAN2"}],"count":2})");
  auto eth = GetEthernetInfoResp();
  ASSERT_TRUE(eth) << eth.error().message();
  ASSERT_EQ(eth->size(), 2u);
  EXPECT_EQ((*eth)[0].Ethernet.LinkSpeed, 1000);
  EXPECT_EQ((*eth)[1].Name, "LAN2");

  // A member of the wrong type fails the whole list, with the answer's status.
  Restart();
  // The slot is sent as the string "1" where a number is expected. The status is 200, so the
  // failure comes from decoding alone.
  daemon_->Answer(200, R"({"data":[{"name":"Cellular1","cellular":{"simSlot":"1"}}]})");
  auto cell = GetCellularInfoResp();
  ASSERT_FALSE(cell);
  EXPECT_TRUE(cell.error().message().starts_with("failed to get cellular info: failed to decode response: json: "))
      << cell.error().message();
  EXPECT_TRUE(cell.error().message().ends_with(", status code: 200")) << cell.error().message();

  Restart();
  // A null latitude must come back as an absent value and not as 0, which would be a real position
  // on the equator.
  daemon_->Answer(200, R"({"data":{"latitude":null,"longitude":24.1}})");
  auto gps = GetGpsInfoResp();
  ASSERT_TRUE(gps) << gps.error().message();
  EXPECT_FALSE(gps->Latitude.has_value());
  EXPECT_EQ(gps->Longitude, 24.1);
}

}  // namespace
}  // namespace orvel::agent::api
