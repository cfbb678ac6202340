// Network apply and reset in the real daemon on a simulated device: over the daemon's
// socket, with the real ov-connect-mgmt on the simulated connection manager and the
// daemon's own audit service.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "tests/e2e/network_fixture.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the apply and reset routes and checks what each leaves behind: the order of functions
// called in the simulated connection manager, the values in force or stored in the interface file,
// and the audit record. Changes are first made pending with the command line tool, outside the
// daemon. The expected call lists are exact, so ClearCalls has to run after that setup and before
// the request under test.
class NetworkApplyTest : public NetworkDaemonTest {
 protected:
  // Runs a program to its end; its standard output.
  static std::string Run(const std::vector<std::string>& argv) {
    // Standard error is kept apart so that NewestAudit can parse the output as JSON, while a
    // failed run still shows the tool's own message.
    auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
    EXPECT_TRUE(p) << p.error().message();
    // EXPECT_TRUE records a failure and carries on, so this return keeps the lines below from
    // using a process that never started.
    if (!p) return "";
    EXPECT_EQ(p->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0) << p->err();
    return p->out();
  }

  // The two headers supply what the audit record shows as source and sourceIp; the apply test
  // compares both.
  SimDaemon::Answer Post(const std::string& path) {
    return daemon_.Do("POST", path, "", {{"X-Auth-Username", "alice"}, {"X-Real-IP", "192.0.2.7"}});
  }

  // The newest audit record, as the program's "audit ls 1" prints it.
  static json NewestAudit() {
    json list = json::parse(Run({SimDevice::BinDir() + "/orvel-edge", "audit", "ls", "1"}));
    EXPECT_EQ(list["data"].size(), 1u) << list;
    // With no record the result is null, and the caller then fails at its own comparisons.
    return list["data"].empty() ? json() : list["data"][0];
  }
};

TEST_F(NetworkApplyTest, ApplyPutsPendingChangesIntoEffectAndStoresThem) {
  // Only the pending configuration changes here; the value in force stays at 86400 seconds until
  // the reload.
  Run({"ov-connect-mgmt", "dyn_conf", "modify", "LAN2", "Interface", "dhcp-server.ip-lease-time", "3600"});
  zrb_.ClearCalls();

  SimDaemon::Answer a = Post("/api/v1/device/network/apply");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"message":"Reload successful"})");
  // ElementsAre fixes order and number: reload first, then save, each once.
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_control_reload", "zrb_dyn_conf_save"));
  // Apply reloads with argument 1, reset with 0.
  EXPECT_THAT(zrb_.CallsOf("zrb_control_reload"), ElementsAre(json::array({1})));
  EXPECT_EQ(zrb_.Applied("LAN2", "Interface", "dhcp-server.ip-lease-time"), "3600");
  EXPECT_THAT(dev_.ReadFile("/etc/orvel/OrvelConnectionManager/interfaces/LAN2.conf"),
              HasSubstr("dhcp-server.ip-lease-time=3600\n"));

  json rec = NewestAudit();
  EXPECT_EQ(rec["name"], "networkConfigChange") << rec;  // MA26
  EXPECT_EQ(rec["message"], "Apply network configuration");
  EXPECT_EQ(rec["source"], "alice");
  EXPECT_EQ(rec["sourceIp"], "192.0.2.7");
  // Indexing a non-const json gives null for a missing key, so an absent, null or empty detail
  // passes.
  EXPECT_TRUE(rec["detail"].is_null() || rec["detail"] == "") << rec;

  // Apply runs both steps even with nothing pending.
  zrb_.ClearCalls();
  EXPECT_EQ(Post("/api/v1/device/network/apply").status, 200);
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_control_reload", "zrb_dyn_conf_save"));
}

TEST_F(NetworkApplyTest, FailingStepsAnswer500AndPostNothing) {
  // Counted before the first fault is set, so the comparison at the end covers all the failing
  // requests.
  const size_t audits = daemon_.Audits().size();
  zrb_.Edit([](json& st) { st["faults"]["zrb_control_reload"] = {{"code", 1}}; });
  zrb_.ClearCalls();
  SimDaemon::Answer a = Post("/api/v1/device/network/apply");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::parse(a.body),
            json({{"error",
                   {{"code", 500},
                    {"message", "failed to reload ZRB: exit status 1, log: Reloaded settings modified via dynamic "
                                "configuration.\nErr(Operation failed)\n"}}}}));
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_control_reload"));  // no save

  // Assigning the whole faults object drops the reload fault, so now the save is the step that
  // fails. Its code 21 is not the exit status: the tool still exits with 1.
  zrb_.Edit([](json& st) { st["faults"] = {{"zrb_dyn_conf_save", {{"code", 21}}}}; });
  a = Post("/api/v1/device/network/apply");
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body, HasSubstr(R"("message":"failed to set ZRB: exit status 1, log: )"));

  zrb_.Edit([](json& st) { st["faults"] = {{"zrb_control_reset_factory", {{"code", 21}}}}; });
  zrb_.ClearCalls();
  a = Post("/api/v1/device/network/reset");
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body, HasSubstr(R"("message":"failed to reset ZRB: exit status 1, log: )"));
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_control_reset_factory"));  // no reload
  EXPECT_EQ(daemon_.Audits().size(), audits);
}

TEST_F(NetworkApplyTest, ResetReturnsToTheDefaultAndReloadsIt) {
  Run({"ov-connect-mgmt", "dyn_conf", "modify", "LAN2", "Interface", "dhcp-server.ip-lease-time", "3600"});
  // Saved as well as modified, so that the reset has to undo a stored value and not just a pending
  // one.
  Run({"ov-connect-mgmt", "dyn_conf", "save"});
  zrb_.ClearCalls();

  SimDaemon::Answer a = Post("/api/v1/device/network/reset");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"message":"Reset successful"})");
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_control_reset_factory", "zrb_control_reload"));
  EXPECT_THAT(zrb_.CallsOf("zrb_control_reload"), ElementsAre(json::array({0})));
  EXPECT_THAT(dev_.ReadFile("/etc/orvel/OrvelConnectionManager/interfaces/LAN2.conf"),
              HasSubstr("dhcp-server.ip-lease-time=86400\n"));
  // The pending view has to return to the default along with the file, since the settings routes
  // read from it.
  EXPECT_EQ(zrb_.Dynamic("LAN2", "Interface", "dhcp-server.ip-lease-time"), "86400");

  json rec = NewestAudit();
  EXPECT_EQ(rec["name"], "networkConfigChange") << rec;  // MA26
  EXPECT_EQ(rec["message"], "Reset network configuration");
}

}  // namespace
}  // namespace orvel::e2e
