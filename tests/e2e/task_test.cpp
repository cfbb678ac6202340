// The task resources and core-db in the real daemon, over its own socket, with the
// daemon's "core-db show" command reading the store of the running daemon.
#include <signal.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using platform::testutil::SimDevice;
using platform::testutil::WaitForFileText;
using namespace std::chrono_literals;

TEST(DaemonTaskAndCoreDbTest, FreshDaemonListsNoTaskAndShowPrintsTheStore) {
  SimDevice dev;
  const std::string log = dev.Path("/var/log/orvel-edge/daemon.log");
  auto daemon = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "daemon", "--log-file", log},
                                .output = Process::Output::kDiscard});
  ASSERT_TRUE(daemon) << daemon.error().message();
  ASSERT_TRUE(WaitForFileText(log, "TQX is Ready")) << dev.ReadFile("/var/log/orvel-edge/daemon.log");

  UnixHttpClient client(dev.Path("/run/orvel-edge/core.sock"));
  auto call = [&](std::string method, std::string target, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.url = "http://_" + target;
    req.body = std::move(body);
    req.timeout = 20s;
    return client.Do(req);
  };

  auto list = call("GET", "/api/v1/system/tasks");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, R"({"count":0,"data":[]})");
  auto unknown = call("GET", "/api/v1/system/tasks/task-0f0e0d0c-0b0a-4908-8706-050403020100");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":{"code":404,"message":"task not found"}})");

  auto posted = call("POST", "/api/v1/core-db", R"({"test/one":{"port":443,"tag":"<x>"}})");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  auto stored = call("GET", "/api/v1/core-db");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);

  auto show = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "core-db", "show"},
                              .output = Process::Output::kSeparate});
  ASSERT_TRUE(show);
  Process::Exit e = show->Wait({.deadline = Process::Clock::now() + 30s});
  EXPECT_EQ(e.exit_code, 0) << show->err();
  EXPECT_EQ(show->out(), stored->body + "\n");
  // Beside the HTTPS settings that the daemon publishes itself at start.
  EXPECT_THAT(show->out(), ::testing::StartsWith("{\"data\":{\"security/httpserver\":{"));
  EXPECT_THAT(show->out(), ::testing::EndsWith(",\"test/one\":{\"port\":443,\"tag\":\"\\u003cx\\u003e\"}}}\n"));

  ASSERT_TRUE(daemon->Signal(SIGTERM));
  Process::Exit end = daemon->Wait({.deadline = Process::Clock::now() + 30s});
  EXPECT_EQ(end.exit_code, 0);

  // With the daemon gone, "show" logs the failure and still succeeds.
  auto late = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "core-db", "show"},
                              .output = Process::Output::kSeparate});
  ASSERT_TRUE(late);
  Process::Exit le = late->Wait({.deadline = Process::Clock::now() + 30s});
  EXPECT_EQ(le.exit_code, 0);
  EXPECT_THAT(late->out(), ::testing::HasSubstr("<core-db> failed to show data, err:"));
}

}  // namespace
}  // namespace orvel::e2e
