// Live streams behind the real nginx over HTTPS end with what admitted them: a viewer's
// audit stream (`?monitor`) and core-db stream (`?event`) end once its session is
// revoked, once the administrator takes its roles, and once the account is removed from
// the OS; an API token's streams end once the token is deleted. An administrator's own
// streams go on meanwhile and keep receiving. Real OS accounts in an account sandbox,
// nginx on 443 in a network namespace of the test's own.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "tests/e2e/held_stream.h"
#include "tests/e2e/https_access_fixture.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimNginx;

constexpr std::string_view kAuditStream = "/api/v1/audits?monitor=true";
constexpr std::string_view kCoreDbStream = "/api/v1/core-db?event=true";

class StreamEndTest : public HttpsAccessTest {
 protected:
  // A client's pair of streams: the audit log's and core-db's.
  struct Streams {
    std::unique_ptr<HeldStream> audit, core_db;
  };
  Streams Open(const std::string& bearer) const {
    Streams s{std::make_unique<HeldStream>(443, kAuditStream, bearer),
              std::make_unique<HeldStream>(443, kCoreDbStream, bearer)};
    EXPECT_TRUE(s.audit->WaitText(": connected")) << s.audit->Text();
    EXPECT_TRUE(s.core_db->WaitText(": connected")) << s.core_db->Text();
    return s;
  }
  // Shows that `s` still runs and delivers: a new audit record and a new core-db value,
  // made by a local program on the daemon's socket, reach it.
  void ExpectDelivering(const Streams& s, const std::string& label) {
    const std::string value = "tick-" + std::to_string(++ticks_);
    SimDaemon::Answer recorded =
        daemon_->Do("POST", "/audits", json{{"auditId", "AA01"}, {"source", "System"}, {"message", value}}.dump());
    ASSERT_EQ(recorded.status, 200) << recorded.body;
    EXPECT_TRUE(s.audit->WaitText(value)) << label << ": audit stream";
    SimDaemon::Answer posted = daemon_->Do("POST", "/api/v1/core-db", json{{"e2e/tick", value}}.dump());
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_TRUE(s.core_db->WaitText(value)) << label << ": core-db stream";
    EXPECT_FALSE(s.audit->Ended()) << label;
    EXPECT_FALSE(s.core_db->Ended()) << label;
  }

  int ticks_ = 0;
};

TEST_F(StreamEndTest, StreamsEndWithTheSessionOrTokenThatOpenedThem) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  const Streams admins = Open(admin);
  SimNginx::Answer made =
      Https("POST", "/api/v1/api-tokens", admin, R"({"name":"watch","permissions":["AUDIT_RW","DEVICE_RW"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string api_token = Body(made)["data"]["token"], api_token_id = Body(made)["data"]["id"];

  struct Case {
    std::string label;
    std::string bearer;         // whose streams end
    std::function<void()> end;  // what ends its session or token
  };
  std::vector<Case> cases;
  const auto viewer = [&](const std::string& name) {
    MakeAccount(name, "Viewer-pass-1", 3);
    return TokenOf(name, "Viewer-pass-1");
  };
  const std::string revoked = viewer("viewer1");
  cases.push_back(
      {"the session revoked", revoked, [&] { EXPECT_EQ(Https("PUT", "/api/v1/auth/revoke", revoked).status, 200); }});
  const std::string demoted = viewer("viewer2");
  const std::string demoted_id =
      std::to_string(Body(Https("GET", "/api/v1/users/me", demoted))["data"]["id"].get<int64_t>());
  cases.push_back({"the account's roles taken", demoted, [&] {
                     SimNginx::Answer a = Https("PUT", "/api/v1/users/" + demoted_id, admin, R"({"roles":[]})");
                     EXPECT_EQ(a.status, 200) << a.body;
                   }});
  const std::string removed = viewer("viewer3");
  cases.push_back({"the account removed from the OS", removed, [&] {
                     EXPECT_EQ(testutil::RunCommand({"userdel", "-r", "viewer3"}), 0);
                   }});
  cases.push_back({"the API token deleted", api_token, [&] {
                     SimNginx::Answer a = Https("DELETE", "/api/v1/api-tokens/" + api_token_id, admin);
                     EXPECT_EQ(a.status, 200) << a.body;
                   }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Streams s = Open(c.bearer);
    ExpectDelivering(s, c.label + ", before");
    c.end();
    EXPECT_TRUE(s.audit->WaitEnded()) << s.audit->Text();
    EXPECT_TRUE(s.core_db->WaitEnded()) << s.core_db->Text();
    // A new stream is refused at the gate.
    SimNginx::Answer again = Https("GET", std::string(kAuditStream), c.bearer);
    EXPECT_TRUE(again.status == 401 || again.status == 403) << again.status << " " << again.body;
    ExpectDelivering(admins, "the administrator's, after " + c.label);
  }
}

// A stop ends the live streams at once, as a session's end does: with an administrator's
// stream of the audit log and one of core-db open through nginx, the daemon stops about
// as fast as it stops without (each measured here, after a login through nginx), and each
// client sees its answer end.
TEST_F(StreamEndTest, AStopEndsTheLiveStreamsAtOnce) {
  const auto timed_stop = [&] {
    const auto start = std::chrono::steady_clock::now();
    daemon_->Stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  ASSERT_FALSE(TokenOf("root1", kAdminPassword).empty());
  const std::chrono::milliseconds unloaded = timed_stop();

  // The next daemon is ready once its own log says so.
  std::filesystem::remove(dev_.Path("/var/log/orvel-edge/daemon.log"));
  daemon_.emplace(dev_, SimDaemon::Options{.env = {"PATH=" + dev_.Path("/account-tools") + ":" + ::getenv("PATH")}});
  ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  const Streams s = Open(TokenOf("root1", kAdminPassword));
  ExpectDelivering(s, "before the stop");
  const std::chrono::milliseconds loaded = timed_stop();
  // Each client saw its answer end, whole (curl: exit status 0).
  ASSERT_TRUE(s.audit->WaitEnded()) << s.audit->Text();
  ASSERT_TRUE(s.core_db->WaitEnded()) << s.core_db->Text();
  EXPECT_EQ(s.audit->Ended()->exit_code, 0) << s.audit->Text();
  EXPECT_EQ(s.core_db->Ended()->exit_code, 0) << s.core_db->Text();
  // Waiting out the 5 s that requests in progress are given would show here.
  EXPECT_LT(loaded, unloaded + 2500ms) << "unloaded: " << unloaded.count() << " ms";
}

}  // namespace
}  // namespace orvel::e2e
