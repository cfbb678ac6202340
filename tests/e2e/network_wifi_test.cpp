// The Wi-Fi interfaces resource in the real daemon on a simulated device, and the
// write-only secrets of the network profiles (the Wi-Fi password, the cellular PIN and
// password) from the request to the connection manager and nowhere else: over the
// daemon's socket, with the real ov-connect-mgmt on the simulated connection manager and
// the daemon's own audit service.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"
#include "tests/e2e/network_fixture.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs Wi-Fi scans, settings and profile changes against the daemon, and checks each from several
// sides: the answer, the calls that reached the connection manager's library and the audit records
// posted. The first fixture sends its requests below this path through the shared Do. The second
// has a Do of its own, since it covers Wi-Fi and cellular profiles in one test and must stop the
// daemon midway to search the files it leaves behind. Stored secrets are read back through
// ov-connect-mgmt, because the daemon answers them with null.
constexpr std::string_view kBase = "/api/v1/device/network/wifis";

class NetworkWiFiTest : public NetworkDaemonTest {
 protected:
  NetworkWiFiTest() : NetworkDaemonTest(std::string(kBase)) {}

  // The scan's own library calls, in order.
  std::vector<std::string> ScanCalls() const { return zrb_.Functions({"zrb_wifi_rescan", "zrb_get_wifi_aplist"}); }
};

TEST_F(NetworkWiFiTest, ListsAndScans) {
  json list = Do("GET", "").Json();
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["data"][0]["name"], "WiFi1");
  EXPECT_EQ(list["data"][0]["wifi"]["encryption"], "WPA2-PSK");

  zrb_.ClearCalls();
  SimDaemon::Answer scan = Do("GET", "/WiFi1/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  // Both pairs of signal and rssi fit signal / 2 - 102: 70 gives 35 - 102 = -67, and 42 gives 21 -
  // 102 = -81.
  EXPECT_EQ(scan.body,
            R"({"count":2,"data":[{"bssid":"a4:2b:b0:11:22:33","ssid":"plant-floor","encryption":"WPA2-PSK",)"
            R"("frequencyBand":"2.4GHz","signal":70,"rssi":-67},{"bssid":"a4:2b:b0:44:55:66","ssid":"office",)"
            R"("encryption":"WPA3-SAE","frequencyBand":"5GHz","signal":42,"rssi":-81}]})");
  // The order matters: the rescan has to come before the list is read.
  EXPECT_THAT(ScanCalls(), ElementsAre("zrb_wifi_rescan", "zrb_get_wifi_aplist"));

  zrb_.Edit([](json& st) { st["faults"]["zrb_wifi_rescan"] = {{"code", 13}}; });
  zrb_.ClearCalls();
  EXPECT_EQ(Do("GET", "/WiFi1/scan").Json(),
            Error(500, "failed to rescan APs: exit status 1, log: Err(Operation already in progress)\n"));
  // After a failed rescan the access point list is not read, so the client gets the error and no
  // older results.
  EXPECT_THAT(ScanCalls(), ElementsAre("zrb_wifi_rescan"));

  // Only a Wi-Fi interface the device has is scanned; nothing runs on another name.
  for (const char* other : {"LAN1", "WiFi9"}) {
    // LAN1 is an interface of the device but not a Wi-Fi one, and WiFi9 does not exist; both get
    // the same 404.
    zrb_.ClearCalls();
    EXPECT_EQ(Do("GET", std::string("/") + other + "/scan").Json(),
              Error(404, std::string("interface ") + other + " not found"));
    EXPECT_THAT(ScanCalls(), IsEmpty()) << other;
  }
  EXPECT_THAT(daemon_.Audits(), IsEmpty());  // a scan changes nothing
}

TEST_F(NetworkWiFiTest, SettingsAndProfilesAreAudited) {
  // Taken before any change, so that the filtered answer below can be compared with the profiles
  // in the full one.
  json settings = Do("GET", "/WiFi1/settings").Json()["data"];
  EXPECT_EQ(Do("GET", "/WiFi1/settings?field=dhcpserver").Json()["data"], json({{"enabled", false}}));
  EXPECT_EQ(Do("GET", "/WiFi1/settings?field=profiles").Json()["data"], settings["profiles"]);

  // The charset parameter must not keep the body from being accepted as JSON.
  SimDaemon::Answer a = Do("PATCH", "/WiFi1/settings", R"({"dhcpServer":{"enabled":true}})",
                           {{"Content-Type", "application/json; charset=utf-8"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto [message, detail] = LastAudit();
  EXPECT_EQ(message, "Wifi \"WiFi1\" configuration changed.");
  // The detail names the changed section without its values, and its uri lacks the "/api/v1"
  // prefix of the request.
  EXPECT_EQ(detail, json({{"uri", "/device/network/wifis/WiFi1/settings"}, {"dhcpServer", "changed"}}));

  ASSERT_EQ(Do("POST", "/WiFi1/settings/profiles", R"({"name":"Profile-2","wifi":{"ssid":"lab","password":"lab-pass-1"}})")
                .status,
            200);
  // Assigns to the two names bound above, which cannot be declared again in this scope.
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "WiFi \"WiFi1\" profile \"Profile-2\" created.");
  // The ssid is recorded as given, but the password sent in the request becomes null in the
  // record.
  EXPECT_EQ(detail["profile"]["wifi"], json({{"ssid", "lab"}, {"password", nullptr}}));

  ASSERT_EQ(Do("PATCH", "/WiFi1/settings/profiles/Profile-2", R"({"wifi":{"ssid":"lab-2"}})").status, 200);
  EXPECT_EQ(LastAudit().first, "WiFi \"WiFi1\" profile \"Profile-2\" updated.");
  // Patching the list gives one record for the whole list, with no profile name in its message,
  // even when a single profile is sent. Profile-2 must still exist here, so the delete comes last.
  ASSERT_EQ(Do("PATCH", "/WiFi1/settings/profiles", R"([{"name":"Profile-2"}])").status, 200);
  EXPECT_EQ(LastAudit().first, "WiFi \"WiFi1\" profiles updated.");
  ASSERT_EQ(Do("DELETE", "/WiFi1/settings/profiles/Profile-2").status, 200);
  EXPECT_EQ(LastAudit().first, "WiFi \"WiFi1\" profile \"Profile-2\" deleted.");
}

// Repeats whole byte sequences, so n counts copies of s and not bytes. An n of zero or less gives
// an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(NetworkWiFiTest, RefusalsWriteNothing) {
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    json answer;
  };
  // The limits are approached from both sides. 33 letters fail the "max" tag, while eleven euro
  // signs pass it and fail "ssid" on their 33 bytes, so "max" counts characters. The "\n" in the
  // raw strings is a JSON escape, which becomes a real line break only when the daemon parses the
  // body. "seven77" is one character short, and 64 times "g" has the length of a hexadecimal key
  // but not its digits.
  const Case cases[] = {
      {"GET", "/WiFi1/settings?field=Profiles", "", {}, Error(400, "Invalid field, only dhcpserver and profiles are allowed")},
      {"PATCH", "/WiFi1/settings", "dhcpServer.enabled=true", {{"Content-Type", "application/x-www-form-urlencoded"}},
       Error(400, "unsupported content type: application/x-www-form-urlencoded")},
      {"POST", "/WiFi1/settings/profiles", R"({"name":"Profile-3","wifi":{"ssid":")" + std::string(33, 's') + R"("}})",
       {}, Error(400, "Key: 'Profile.WiFi.SSID' Error:Field validation for 'SSID' failed on the 'max' tag")},
      {"PATCH", "/WiFi1/settings/profiles/Profile-1", R"({"wifi":{"ssid":")" + std::string(33, 's') + R"("}})", {},
       Error(400, "Key: 'Profile.WiFi.SSID' Error:Field validation for 'SSID' failed on the 'max' tag")},
      // 32 octets at most (eleven characters of three octets are 33), no control characters.
      {"PATCH", "/WiFi1/settings/profiles/Profile-1", R"({"wifi":{"ssid":")" + Repeat("\u20ac", 11) + R"("}})", {},
       Error(400, "Key: 'Profile.WiFi.SSID' Error:Field validation for 'SSID' failed on the 'ssid' tag")},
      {"POST", "/WiFi1/settings/profiles", R"({"name":"Profile-3","wifi":{"ssid":"lab\nSSID=evil"}})", {},
       Error(400, "Key: 'Profile.WiFi.SSID' Error:Field validation for 'SSID' failed on the 'ssid' tag")},
      // A passphrase is 8 to 63 printable characters, or 64 hexadecimal digits.
      {"POST", "/WiFi1/settings/profiles", R"({"name":"Profile-3","wifi":{"ssid":"lab","password":"seven77"}})", {},
       Error(400, "Key: 'Profile.WiFi.Password' Error:Field validation for 'Password' failed on the 'passphrase' tag")},
      {"PATCH", "/WiFi1/settings/profiles/Profile-1", R"({"wifi":{"password":"lab-pass\nSSID=evil"}})", {},
       Error(400, "Key: 'Profile.WiFi.Password' Error:Field validation for 'Password' failed on the 'passphrase' tag")},
      {"PATCH", "/WiFi1/settings/profiles/Profile-1", R"({"wifi":{"password":")" + std::string(64, 'g') + R"("}})", {},
       Error(400, "Key: 'Profile.WiFi.Password' Error:Field validation for 'Password' failed on the 'passphrase' tag")},
      {"PATCH", "/LAN1/settings", R"({"dhcpServer":{"enabled":true}})", {}, Error(400, "interface LAN1 not found")},
      {"PATCH", "/WiFi1/settings", R"({"profileFailoverPriority":["Profile-2"]})", {},
       Error(400, "Key: 'Settings.ProfileFailoverPriority[0]' Error:Field validation for "
                  "'ProfileFailoverPriority[0]' failed on the 'profile' tag")},
      {"PATCH", "/WiFi1/settings/profiles", R"([{"name":"Profile-2","wifi":{"ssid":"lab"}}])", {},
       Error(400, "profile Profile-2 does not exist: profile Profile-2 not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    zrb_.ClearCalls();
    EXPECT_EQ(Do(c.method, c.path, c.body, c.headers).Json(), c.answer);
    // Checked per row, after the calls were cleared, so a refusal that came after a partial write
    // would show up with its row's trace.
    EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_mod"), IsEmpty());
  }
  // One check after the loop covers all the rows, since no request in this test may post a record.
  EXPECT_THAT(daemon_.Audits(), IsEmpty());
}

// The secrets of the profiles, from the request to the connection manager: stored as
// given (option-like ones too), null in every answer and audit record, and
// nowhere in the daemon's debug log, the stand-ins' call logs or the audit database.
class NetworkSecretsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no request is sent to a daemon that
  // did not start.
  void SetUp() override {
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    zrb_.State();
  }
  // The path includes the resource, such as "/wifis/WiFi1/settings", because the test moves
  // between resources.
  SimDaemon::Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return daemon_->Do(method, "/api/v1/device/network" + path, body, {{"X-Auth-Username", "alice"}});
  }
  // Lists one interface's stored configuration by running the tool directly, around the daemon. A
  // tool that cannot be started fails the test and gives a null value; a nonzero exit code is
  // reported, but the output is parsed all the same.
  static json DynConf(const std::string& conf) {
    auto p = Process::Start({.argv = {"ov-connect-mgmt", "dyn_conf", "list", conf, "--json"},
                             .output = Process::Output::kSeparate});
    EXPECT_TRUE(p);
    if (!p) return {};
    EXPECT_EQ(p->Wait({.deadline = Process::Clock::now() + 30s}).exit_code, 0);
    return json::parse(p->out());
  }
  // Expects an object with a "Profile" array. A missing profile and a missing key both give an
  // empty string, which can't equal the nonempty secrets the test compares with.
  static std::string Profile1(const json& conf, const std::string& key) {
    for (const json& p : conf["Profile"]) {
      if (p["name"] == "Profile-1") return p.value(key, "");
    }
    return "";
  }

  SimDevice dev_;
  // Declared before daemon_, because members are initialized in order: the daemon is started with
  // the debug level already set.
  testutil::ScopedEnv debug_{"LOG_LEVEL", "debug"};
  SimConnectionManager zrb_{dev_};
  // Held by pointer so that the test can stop the daemon early while the simulated device and its
  // files live on.
  std::unique_ptr<SimDaemon> daemon_ = std::make_unique<SimDaemon>(dev_);
};

TEST_F(NetworkSecretsTest, SecretsGoToTheConnectionManagerOnly) {
  // The leading dash makes each value look like a command-line option. Both values contain
  // "secret", so the audit check below finds either with one search; the PIN needs its own.
  const std::string wifi_password = "-wifi-secret-42";
  const std::string cell_password = "-cell-secret-77";

  SimDaemon::Answer w = Do("PATCH", "/wifis/WiFi1/settings/profiles/Profile-1",
                           R"({"wifi":{"password":")" + wifi_password + R"("}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Json()["data"]["wifi"]["password"], nullptr);
  SimDaemon::Answer c = Do("PATCH", "/cellulars/Cellular1/settings/profiles/Profile-1",
                           R"({"cellular":{"pin":"739152","password":")" + cell_password + R"("}})");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.Json()["data"]["cellular"]["pin"], nullptr);
  EXPECT_EQ(c.Json()["data"]["cellular"]["password"], nullptr);
  // Sends the same password again through the profile list, a second way for a secret to enter.
  SimDaemon::Answer list = Do("PATCH", "/wifis/WiFi1/settings",
                              R"({"profiles":[{"name":"Profile-1","wifi":{"password":")" + wifi_password + R"("}}]})");
  ASSERT_EQ(list.status, 200) << list.body;

  EXPECT_EQ(Profile1(DynConf("WiFi1"), "Password"), wifi_password);
  EXPECT_EQ(Profile1(DynConf("Cellular1"), "PIN"), "739152");
  EXPECT_EQ(Profile1(DynConf("Cellular1"), "Password"), cell_password);

  // What a client reads and sends back unchanged keeps the stored secrets. (The
  // simulated device's own values are words the request rules do not take.)
  zrb_.Edit([](json& st) {
    for (const char* conf : {"WiFi1", "Cellular1"}) {
      json& p = st["config"]["dynamic"][conf]["Profile-1"];
      p["connection.check-method"] = "ping";
      // Indexing a non-const JSON object adds a missing member, so the contains checks keep each
      // profile from gaining a setting it does not have.
      if (p.contains("ipv6-method")) p["ipv6-method"] = "auto";
      if (p.contains("RAT")) p["RAT"] = "AUTO";
    }
  });
  for (const std::string path : {"/wifis/WiFi1/settings/profiles/Profile-1", "/cellulars/Cellular1/settings/profiles/Profile-1"}) {
    json read = Do("GET", path).Json()["data"];
    // The body read has null in place of each secret. Sent back, null has to mean "keep", or this
    // round trip would wipe the stored values.
    SimDaemon::Answer back = Do("PATCH", path, read.dump());
    ASSERT_EQ(back.status, 200) << path << ": " << back.body;
  }
  EXPECT_EQ(Profile1(DynConf("WiFi1"), "Password"), wifi_password);
  EXPECT_EQ(Profile1(DynConf("Cellular1"), "PIN"), "739152");
  EXPECT_EQ(Profile1(DynConf("Cellular1"), "Password"), cell_password);

  auto audits = daemon_->Audits();
  // Three changes above and two round trips make five records.
  ASSERT_EQ(audits.size(), 5u);
  for (const json& r : audits) {
    EXPECT_THAT(r["detail"].get<std::string>(), Not(HasSubstr("secret"))) << r;
    EXPECT_THAT(r["detail"].get<std::string>(), Not(HasSubstr("739152"))) << r;
  }
  // Records come newest first: 0 and 1 are the round trips, 2 is the profile list, 3 the cellular
  // change with the PIN and 4 the first Wi-Fi change. The null members show that the secrets were
  // masked, not that the profile was left out.
  EXPECT_THAT(audits[4]["detail"].get<std::string>(), HasSubstr(R"("password":null)"));
  EXPECT_THAT(audits[3]["detail"].get<std::string>(), HasSubstr(R"("pin":null)"));

  // The pointer is null from here on, so whatever asks the daemon, such as the audit query above,
  // has to come earlier.
  daemon_.reset();  // the log and the database are complete
  const std::string log = dev_.ReadFile("/var/log/orvel-edge/daemon.log");
  // Shows that debug logging was really on; without it, finding no secret in the log would prove
  // little.
  EXPECT_THAT(log, HasSubstr("DEBUG["));
  std::vector<std::string> places = {"/var/log/orvel-edge/daemon.log", "/platform/calls.log",
                                     "/platform/libzrb/calls.log"};
  // Picks up whatever else the daemon wrote beside its log, the audit database included. The
  // iterator does not descend into subdirectories, and daemon.log may be listed twice.
  for (const auto& e : std::filesystem::directory_iterator(dev_.Path("/var/log/orvel-edge"))) {
    places.push_back("/var/log/orvel-edge/" + e.path().filename().string());
  }
  for (const std::string& place : places) {
    const std::string text = dev_.ReadFile(place);
    // A plain search over the file's bytes, so it works on the database as well as on the text
    // logs.
    EXPECT_EQ(text.find(wifi_password), std::string::npos) << place;
    EXPECT_EQ(text.find(cell_password), std::string::npos) << place;
  }
  // Makes sure the database was among the files searched; had it been missing from the directory,
  // the loop would have passed without looking at it.
  EXPECT_THAT(places, ::testing::Contains("/var/log/orvel-edge/audit.db"));
}

}  // namespace
}  // namespace orvel::e2e
