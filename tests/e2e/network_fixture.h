// What the network end-to-end tests share: the real daemon on a simulated device whose
// connection manager is in its fixture state, requests as the user "alice" below one
// resource, the newest audit record the daemon posted, and the error envelope.
//
//   class NetworkCellularTest : public NetworkDaemonTest {
//    protected:
//     NetworkCellularTest() : NetworkDaemonTest("/api/v1/device/network/cellulars") {}
//   };
//   EXPECT_EQ(Do("GET", "/Cellular9").Json(), Error(500, "..."));
//
// Test-only; one fixture per test, used from the test's thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::e2e {

// The error envelope of a refused or failed request.
inline nlohmann::json Error(int code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

class NetworkDaemonTest : public ::testing::Test {
 protected:
  using Answer = platform::testutil::SimDaemon::Answer;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Requests of Do go below `base` ("/api/v1/device/network/ethernets").
  explicit NetworkDaemonTest(std::string base = "") : base_(std::move(base)) {}

  void SetUp() override {
    ASSERT_TRUE(daemon_.ready()) << daemon_.log();
    zrb_.State();
  }

  // A request below the base as "alice", after the given headers.
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "", Headers headers = {}) {
    headers.emplace_back("X-Auth-Username", "alice");
    return daemon_.Do(method, base_ + path, body, std::move(headers));
  }

  // The newest audit record, a network change by "alice": its message and its detail (a
  // JSON text in the record).
  std::pair<std::string, nlohmann::json> LastAudit() {
    auto records = daemon_.Audits(1);
    if (records.empty()) return {};
    const nlohmann::json& r = records[0];
    EXPECT_EQ(r["name"], "networkConfigChange") << r;
    EXPECT_EQ(r["source"], "alice") << r;
    return {r["message"], r["detail"] == "" ? nlohmann::json() : nlohmann::json::parse(r["detail"].get<std::string>())};
  }

  platform::testutil::SimDevice dev_;
  platform::testutil::SimConnectionManager zrb_{dev_};
  platform::testutil::SimDaemon daemon_{dev_};

 private:
  std::string base_;
};

}  // namespace orvel::e2e
