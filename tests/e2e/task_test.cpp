// The task resources and core-db in the real daemon, over its own socket, with the
// daemon's "core-db show" command reading the store of the running daemon.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using platform::testutil::SimDevice;
using platform::testutil::SimDaemon;
using namespace std::chrono_literals;

TEST(DaemonTaskAndCoreDbTest, FreshDaemonListsNoTaskAndShowPrintsTheStore) {
  SimDevice dev;
  SimDaemon daemon(dev);
  ASSERT_TRUE(daemon.ready()) << daemon.log();

  auto list = daemon.Do("GET", "/api/v1/system/tasks");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"count":0,"data":[]})");
  auto unknown = daemon.Do("GET", "/api/v1/system/tasks/task-0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"code":404,"message":"task not found"}})");

  EXPECT_EQ(daemon.Do("POST", "/api/v1/core-db", R"({"test/one":{"port":443,"tag":"<x>"}})").status, 200);
  auto stored = daemon.Do("GET", "/api/v1/core-db");
  EXPECT_EQ(stored.status, 200);

  auto show = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "core-db", "show"},
                              .output = Process::Output::kSeparate});
  ASSERT_TRUE(show);
  Process::Exit e = show->Wait({.deadline = Process::Clock::now() + 30s});
  EXPECT_EQ(e.exit_code, 0) << show->err();
  EXPECT_EQ(show->out(), stored.body + "\n");
  // Beside the HTTPS settings that the daemon publishes itself at start.
  EXPECT_THAT(show->out(), ::testing::StartsWith("{\"data\":{\"security/httpserver\":{"));
  EXPECT_THAT(show->out(), ::testing::EndsWith(",\"test/one\":{\"port\":443,\"tag\":\"\\u003cx\\u003e\"}}}\n"));

  daemon.Stop();

  // With the daemon gone, "show" logs the failure and ends with 1.
  auto late = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "core-db", "show"},
                              .output = Process::Output::kSeparate});
  ASSERT_TRUE(late);
  Process::Exit le = late->Wait({.deadline = Process::Clock::now() + 30s});
  EXPECT_EQ(le.exit_code, 1);
  EXPECT_THAT(late->out(), ::testing::HasSubstr("<core-db> failed to show data, err:"));
}

}  // namespace
}  // namespace orvel::e2e
