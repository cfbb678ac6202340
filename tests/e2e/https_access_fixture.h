// The fixture of the access-control tests: the daemon behind the real nginx over HTTPS
// (on 443, in a network namespace of the test's own), real OS accounts in an account
// sandbox with "root1", an OS administrator, and the account tools the daemon runs
// counted. Requests as a remote client makes them, with a bearer token.
//
//   TEST_F(HttpsAccessTest, X) {
//     const std::string admin = TokenOf("root1", kAdminPassword);
//     EXPECT_EQ(Https("GET", "/api/v1/users", admin).status, 200);
//   }
//
// Test-only; one fixture per test, used from the test's thread (Https from any).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/testing/net_sandbox.h"
#include "common/testing/testing.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_nginx.h"

namespace orvel::e2e {

inline constexpr std::string_view kAdminPassword = "Root-pass-1";

inline nlohmann::json Body(const platform::testutil::SimNginx::Answer& a) {
  return nlohmann::json::parse(a.body, nullptr, false);
}
// The message of an error envelope; "" for any other body.
inline std::string Message(const platform::testutil::SimNginx::Answer& a) {
  const nlohmann::json b = Body(a);
  return b.is_object() && b.contains("error") && b["error"].is_object() ? b["error"].value("message", "") : "";
}
// The detail of an audit record, read as the JSON object it holds (empty when none).
inline nlohmann::json Detail(const nlohmann::json& record) {
  nlohmann::json d = nlohmann::json::parse(record.value("detail", ""), nullptr, false);
  return d.is_object() ? d : nlohmann::json::object();
}

// The daemon with nginx on 443, and "root1", an OS administrator.
class HttpsAccessTest : public ::testing::Test {
 protected:
  using SimDaemon = platform::testutil::SimDaemon;
  using SimDevice = platform::testutil::SimDevice;
  using SimNginx = platform::testutil::SimNginx;
  using json = nlohmann::json;

  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root1:" + std::string(kAdminPassword) + "\n"), 0);
    testutil::InstallDefaultProfile(dev_.root());
    nginx_.emplace(dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();
    // The account tools the daemon reads the accounts with, counted: each run adds a line.
    for (const std::string tool : {"getent", "chage", "sudo"}) {
      std::string real;
      ASSERT_EQ(testutil::RunCommand({"sh", "-c", "command -v " + tool}, &real), 0) << tool;
      real.erase(real.find_last_not_of('\n') + 1);
      dev_.WriteFile("/account-tools/" + tool,
                     "#!/bin/sh\necho " + tool + " >>'" + dev_.Path("/account-tools.log") + "'\nexec '" + real +
                         "' \"$@\"\n");
      std::filesystem::permissions(dev_.Path("/account-tools/" + tool), std::filesystem::perms(0755));
    }
    daemon_.emplace(dev_, SimDaemon::Options{.env = {"PATH=" + dev_.Path("/account-tools") + ":" + ::getenv("PATH")}});
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    ASSERT_TRUE(nginx_->WaitListening()) << dev_.ReadFile("/var/log/nginx/error.log");
  }

  // A client's request over HTTPS, with a bearer token when one is given.
  SimNginx::Answer Https(const std::string& method, const std::string& path, const std::string& token = "",
                         const std::string& body = "") const {
    return nginx_->HttpsAs(method, path, token, body);
  }
  // A login over HTTPS from the client address `from` (any of 127.0.0.0/8): the daemon
  // and nginx share their logins among addresses, and stop an address whose logins keep
  // failing.
  SimNginx::Answer Login(const std::string& name, std::string_view password,
                         const std::string& from = "127.0.0.1") const {
    return nginx_->Https("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                         json{{"name", name}, {"password", password}}.dump(), {"--max-time", "60", "--interface", from});
  }
  std::string TokenOf(const std::string& name, std::string_view password, const std::string& from = "127.0.0.1") const {
    SimNginx::Answer a = Login(name, password, from);
    EXPECT_EQ(a.status, 200) << name << ": " << a.body << a.error;
    return a.status == 200 ? Body(a)["data"]["token"].get<std::string>() : "";
  }
  // An account made over the daemon's socket by a local client, with one role.
  void MakeAccount(const std::string& name, const std::string& password, int role) const {
    SimDaemon::Answer a = daemon_->Do(
        "POST", "/api/v1/users", json{{"name", name}, {"password", password}, {"roles", {{{"id", role}}}}}.dump());
    ASSERT_EQ(a.status, 200) << name << ": " << a.body;
  }
  // How many account tools the daemon has run.
  size_t AccountToolRuns() const {
    const std::string log = testutil::ReadFile(dev_.Path("/account-tools.log"));
    return static_cast<size_t>(std::ranges::count(log, '\n'));
  }
  // A one-time WebSocket token of `bearer`, and whether the upgrade it is meant for is
  // let through (nginx's subrequest for it, on the daemon's socket).
  std::string WebSocketToken(const std::string& bearer) const {
    SimNginx::Answer a = Https("GET", "/api/v1/auth/websocket-token", bearer);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Body(a)["data"]["token"].get<std::string>() : "";
  }
  int Upgrade(const std::string& uri, const std::string& ws_token) const {
    const std::vector<std::pair<std::string, std::string>> subrequest = {
        {"X-Real-Method", "GET"}, {"X-Original-URI", uri + "?token=" + ws_token}, {"Sec-WebSocket-Version", "13"}};
    return daemon_->Do("GET", "/api/v1/auth", "", subrequest).status;
  }
  // The newest audit record of the catalogue's event `name` ("loginFailure").
  json NewestAudit(std::string_view name) const {
    for (const json& a : daemon_->Audits()) {
      if (a.value("name", "") == name) return a;
    }
    return json::object();
  }

  SimDevice dev_;
  std::optional<SimNginx> nginx_;
  std::optional<SimDaemon> daemon_;
};

}  // namespace orvel::e2e
