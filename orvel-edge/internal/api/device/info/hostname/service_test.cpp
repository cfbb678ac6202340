// The host name resource on a real socket, against the systemctl and hostnamectl
// stand-ins: what each PATCH runs, in order, from their call log. hostnamectl is made to
// succeed without renaming anything (the rename itself is shown by the end-to-end test,
// inside a UTS namespace of its own).
#include "orvel-edge/internal/api/device/info/hostname/service.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/osi/device/info/hostname/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::hostname {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The tabs matter: a changed line is written back with a space, so a comparison shows which lines
// were rewritten and which were left alone.
constexpr std::string_view kHosts = "127.0.0.1\tlocalhost\n127.0.1.1\told\n::1\tlocalhost ip6-localhost\n";
// The log is compared by whole command lines and in order, so another argument, an extra run or a
// swapped step fails a test.
const std::string kIsEnabled = "systemctl is-enabled orvel-hostname.service";
const std::string kIsActive = "systemctl is-active orvel-hostname.service";

class HostnameResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One byte less than the buffer is offered, so the name stays terminated even if gethostname
    // cuts it.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    machine_ = name;
    dev_.WriteFile("/etc/hosts", kHosts);
    // The marker is there from the start, so that a test can tell whether a request removed it.
    dev_.WriteFile(osi::hostname::kMarkerPath, "");
    dev_.SetFault("hostnamectl", "set-hostname", {.output = ""});
    ASSERT_TRUE(svc_.Start());
  }

  // Automatic naming's unit as the device has it; the call log starts afresh. A change
  // made behind the daemon's back: the unit's state read a moment ago (readers within a
  // second share one) is forgotten, as a change through the daemon forgets it.
  void Unit(const std::string& enabled, const std::string& active) {
    dev_.WriteFile("/platform/systemctl/units.json",
                   nlohmann::json({{"orvel-hostname.service", {{"enabled", enabled}, {"active", active}}}}).dump());
    std::filesystem::remove(dev_.Path("/platform/calls.log"));
    cmdutils::ForgetSharedRuns();
  }
  std::pair<int, std::string> Patch(const std::string& body) {
    return server_.Call("PATCH", "/api/v1/device/info/hostname", body);
  }
  std::pair<int, std::string> Record(bool auto_sync) const {
    return {200, nlohmann::ordered_json({{"data", {{"name", machine_}, {"autoSync", auto_sync}}}}).dump()};
  }
  // The error envelope repeats the HTTP status as "code", so one argument fills both.
  static std::pair<int, std::string> Refusal(int status, const std::string& message) {
    return {status, nlohmann::ordered_json({{"error", {{"code", status}, {"message", message}}}}).dump()};
  }
  bool MarkerExists() const { return std::filesystem::exists(dev_.Path(osi::hostname::kMarkerPath)); }

  SimDevice dev_;
  std::string machine_;
  testutil::TestBootstrap boot_;
  Service svc_{boot_, std::make_shared<osi::hostname::KRT3Provider>()};
  web::testutil::TestServer server_{boot_.router()};
};

TEST_F(HostnameResourceTest, ReadsNameAndAutomaticNaming) {
  Unit("enabled", "active");
  EXPECT_EQ(server_.Call("GET", "/api/v1/device/info/hostname"), Record(true));
  Unit("disabled", "inactive");
  EXPECT_EQ(server_.Call("GET", "/api/v1/device/info/hostname"), Record(false));
  // Unit cleared the log before the second GET, so this is the run of that request alone. Reading
  // the record asks whether the unit is enabled, not whether it is active.
  EXPECT_THAT(dev_.Calls(), ElementsAre(kIsEnabled));
}

TEST_F(HostnameResourceTest, EmptyRequestsChangeNothing) {
  // An absent name and an empty one both mean "leave the name", and an absent or null autoSync
  // means "leave the switch". A body of null is a JSON value and reads as an empty record, unlike
  // a body without any text, which is refused with "EOF".
  for (const char* body : {"{}", R"({"name":""})", R"({"name":"","autoSync":null})", "null"}) {
    Unit("enabled", "active");
    EXPECT_EQ(Patch(body), Record(true)) << body;
    // Patch reads the record once before the change and once after it for the answer; nothing runs
    // between the two reads.
    EXPECT_THAT(dev_.Calls(), ElementsAre(kIsEnabled, kIsEnabled)) << body;
  }
  EXPECT_EQ(dev_.ReadFile("/etc/hosts"), kHosts);
  EXPECT_TRUE(MarkerExists());
}

// In the expected calls the first is-enabled is Patch reading the current record, the second
// belongs to the switch and decides whether enable is needed, and the last is the read for the
// answer.
TEST_F(HostnameResourceTest, SwitchingAutomaticNamingOn) {
  struct Case {
    std::string enabled, active;
    std::vector<std::string> calls;
  } cases[] = {
      // Enabled only when it is not; started always, also when it runs.
      {"disabled", "inactive",
       {kIsEnabled, kIsEnabled, "systemctl enable orvel-hostname.service", "systemctl start orvel-hostname.service",
        kIsEnabled}},
      {"enabled", "active", {kIsEnabled, kIsEnabled, "systemctl start orvel-hostname.service", kIsEnabled}},
  };
  for (const Case& c : cases) {
    Unit(c.enabled, c.active);
    EXPECT_EQ(Patch(R"({"autoSync":true})"), Record(true));
    EXPECT_THAT(dev_.Calls(), ElementsAreArray(c.calls));
    // The first case removes the marker and nothing writes it again, so the second case already
    // starts without one.
    EXPECT_FALSE(MarkerExists());
  }
  // Without a marker to remove it goes on the same way.
  Unit("disabled", "inactive");
  EXPECT_EQ(Patch(R"({"autoSync":true})"), Record(true));
}

// The unit is switched off before hostnamectl runs. Here is-active decides whether a stop is
// needed, and disable follows in both cases.
TEST_F(HostnameResourceTest, NamingWithAutomaticNamingSwitchedOff) {
  struct Case {
    std::string enabled, active;
    std::vector<std::string> calls;
  } cases[] = {
      // On and running: stopped, disabled, then named.
      {"enabled", "active",
       {kIsEnabled, kIsActive, "systemctl stop orvel-hostname.service", "systemctl disable orvel-hostname.service",
        "hostnamectl set-hostname -- edge-01.plant", kIsEnabled}},
      // Not running: no stop.
      {"enabled", "inactive",
       {kIsEnabled, kIsActive, "systemctl disable orvel-hostname.service", "hostnamectl set-hostname -- edge-01.plant",
        kIsEnabled}},
  };
  for (const Case& c : cases) {
    Unit(c.enabled, c.active);
    // The case before has rewritten the file, so each case starts again from the same text.
    dev_.WriteFile("/etc/hosts", kHosts);
    EXPECT_EQ(Patch(R"({"name":"edge-01.plant","autoSync":false})"), Record(false));
    EXPECT_THAT(dev_.Calls(), ElementsAreArray(c.calls));
    EXPECT_EQ(dev_.ReadFile("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.1.1 edge-01.plant\n::1 edge-01.plant\n");
  }

  // Already off: only the name.
  Unit("disabled", "inactive");
  // A name without autoSync is accepted because the unit is disabled; the same kind of body is
  // refused with 400 while it is enabled.
  EXPECT_EQ(Patch(R"({"name":"edge-02"})"), Record(false));
  EXPECT_THAT(dev_.Calls(), ElementsAre(kIsEnabled, "hostnamectl set-hostname -- edge-02", kIsEnabled));
}

TEST_F(HostnameResourceTest, RefusedRequestsRunNothing) {
  // A \n inside these raw strings is a JSON escape, so the service sees a real line break in the
  // name; passed on, it would start a new line in /etc/hosts. The name of 65 letters is reported
  // under 'max' alone, as the length is checked before the host name rule.
  const std::string rule = "Key: 'Info.Name' Error:Field validation for 'Name' failed on the 'hostname' tag";
  struct Case {
    std::string unit, body;
    std::pair<int, std::string> answer;
  } cases[] = {
      {"enabled", R"({"name":"edge-01"})", Refusal(400, "autoSync enabled, must be disabled to set name")},
      {"disabled", R"({"name":"edge-01","autoSync":true})", Refusal(400, "autoSync enabled, name must not be set")},
      {"disabled", nlohmann::json({{"name", std::string(65, 'a')}}).dump(),
       Refusal(400, "Key: 'Info.Name' Error:Field validation for 'Name' failed on the 'max' tag")},
      {"disabled", R"({"name":"-a"})", Refusal(400, rule)},
      {"disabled", R"({"name":"a..b"})", Refusal(400, rule)},
      {"disabled", R"({"name":"x\ny"})", Refusal(400, rule)},
      {"disabled", R"({"name":"bad\nname","autoSync":false})", Refusal(400, rule)},
      {"disabled", R"({"name":"a b"})", Refusal(400, rule)},
      {"disabled", "", Refusal(400, "EOF")},
      {"disabled", "{", Refusal(400, "unexpected end of JSON input")},
      {"disabled", R"({"name":1})", Refusal(400, "json: cannot read a number into field Info.name (a text)")},
      {"disabled", R"({"autoSync":"on"})",
       Refusal(400, "json: cannot read a text into field Info.autoSync (a true/false value)")},
  };
  for (const Case& c : cases) {
    Unit(c.unit, "active");
    EXPECT_EQ(Patch(c.body), c.answer) << c.body;
    // The single run is Patch reading the current record, which comes before the body is even
    // parsed; so it is logged for an empty or broken body too.
    EXPECT_THAT(dev_.Calls(), ElementsAre(kIsEnabled)) << c.body;
  }
  EXPECT_EQ(dev_.ReadFile("/etc/hosts"), kHosts);
  EXPECT_TRUE(MarkerExists());

  // 64 characters and "edge-01.plant" pass.
  for (const std::string& name : {std::string(32, 'a') + "." + std::string(31, 'b'), std::string("edge-01.plant")}) {
    // The first name is 32 + 1 + 31 = 64 characters, exactly the limit. The unit has to be
    // disabled here, or a name without autoSync would be refused.
    Unit("disabled", "inactive");
    EXPECT_EQ(Patch(nlohmann::json({{"name", name}}).dump()), Record(false)) << name;
  }
}

TEST_F(HostnameResourceTest, FailuresAnswer500) {
  // A failing hostnamectl leaves /etc/hosts untouched.
  dev_.SetFault("hostnamectl", "set-hostname", {.status = 1, .output = "Could not set hostname: Access denied\n"});
  Unit("disabled", "inactive");
  // The command's output goes into the message as it came, with its final line break.
  EXPECT_EQ(Patch(R"({"name":"edge-01"})"),
            Refusal(500, "failed to set hostname: exit status 1, log: Could not set hostname: Access denied\n"));
  EXPECT_EQ(dev_.ReadFile("/etc/hosts"), kHosts);

  // Naming fails after automatic naming was switched off for it: it is switched on
  // again, and the request changed nothing.
  Unit("enabled", "active");
  EXPECT_EQ(Patch(R"({"name":"edge-01","autoSync":false})"),
            Refusal(500, "failed to set hostname: exit status 1, log: Could not set hostname: Access denied\n"));
  // The first five runs are the failed change: read, stop, disable, then hostnamectl. The last
  // three are the undo, a second SetInfo with the old switch and an empty name, so hostnamectl is
  // not tried again. No read for an answer follows, because the 500 is thrown first.
  EXPECT_THAT(dev_.Calls(),
              ElementsAre(kIsEnabled, kIsActive, "systemctl stop orvel-hostname.service",
                          "systemctl disable orvel-hostname.service", "hostnamectl set-hostname -- edge-01", kIsEnabled,
                          "systemctl enable orvel-hostname.service", "systemctl start orvel-hostname.service"));
  // Reads the unit itself, which proves that the undo took effect and not just that its commands
  // ran.
  EXPECT_EQ(server_.Call("GET", "/api/v1/device/info/hostname", ""), Record(true));

  Unit("disabled", "inactive");
  // The hostnamectl fault is still set but plays no part, as this request carries no name.
  dev_.SetFault("systemctl", "enable", {.status = 1, .output = "Failed to enable unit\n"});
  EXPECT_EQ(Patch(R"({"autoSync":true})"),
            Refusal(500, "failed to enable auto sync: exit status 1, log: Failed to enable unit\n"));
  // A failed enable ends the change: start is not run. There is no undo either, since Patch
  // restores the switch only for a request that also had a name.
  EXPECT_THAT(dev_.Calls(), ElementsAre(kIsEnabled, kIsEnabled, "systemctl enable orvel-hostname.service"));
}

}  // namespace
}  // namespace orvel::edge::api::hostname
