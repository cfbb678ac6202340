#include "orvel-vrk-agent/internal/app/managed_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-vrk-agent/internal/app/app_fixture.h"

namespace orvel::agent::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Value = remoteagent::Value;
using namespace std::chrono_literals;

// Register has to come before Write and Cfg, because until then there is no manager and no
// handler. Sshd comes before Register, which reads the SSH state for the initial values.
class ManagedMetricsTest : public AppTest {
 protected:
  void Register(std::string_view settings = "") {
    config_ = LoadConfig(settings);
    // A fatal assertion needs a function returning void and leaves only this helper, not the test
    // that called it.
    ASSERT_TRUE(config_);
    RegisterManagedMetrics(agent_, *config_);
  }
  // Writes `v` to the metric as the SDK's command dispatch does.
  void Write(std::string_view name, const Value& v) {
    for (const auto& m : agent_.metrics()) {
      if (m.Name == name) {
        // A metric registered without a handler fails here, before the empty function could be
        // called.
        ASSERT_TRUE(m.Func) << name;
        m.Func(v);
        return;
      }
    }
    FAIL() << "no metric " << name;
  }
  // The metrics sent, one per message.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& msg : agent_.Sent()) {
      // The handlers send one metric at a time, so a larger message would mean that reports were
      // merged.
      EXPECT_EQ(msg.size(), 1u);
      for (const auto& m : msg) out.push_back(remoteagent::DebugText(m));
    }
    return out;
  }
  // Asks the manager again on each call, so an expectation placed after a Write sees the
  // configuration now in force.
  const config::Config& Cfg() const { return *config_->GetConfig(); }

  // The registered handlers hold a plain pointer to this manager, so it must stay in place as long
  // as Write is used.
  std::unique_ptr<config::GlobalConfigManager> config_;
};

TEST_F(ManagedMetricsTest, RegistersSixMetricsWithTheirInitialValues) {
  // `want_ssh` is indexed in registration order, port first; an empty `log` means that no log text
  // is checked.
  struct Case {
    const char* name;
    std::string sshd;
    std::vector<Value> want_ssh;  // port, enable
    std::string log = "";
  };
  const Case cases[] = {
      {"port from the configuration test", "port 2222\n", {int32_t{2222}, true}},
      {"unreadable port",
       "port twenty\n",
       {int32_t{0}, false},
       "failed to get ssh config: strconv.Atoi: parsing \"twenty\": invalid "
       "syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sshd(c.sshd);
    auto cfg = LoadConfig(
        "dataTransmission:\n  trafficUsageDebug:\n"
        "    enabled: true\n    interval: 15m30.9s\n");
    ASSERT_TRUE(cfg);
    // A local agent instead of the fixture's, so that each case starts with no metrics and the
    // count of six holds for the second case too.
    helper::RecordingAgent agent;
    RegisterManagedMetrics(agent, *cfg);
    const auto& ms = agent.metrics();
    ASSERT_EQ(ms.size(), 6u);
    std::vector<std::string> names, types;
    for (const auto& m : ms) {
      names.push_back(m.Name);
      types.push_back(m.Type);
      EXPECT_TRUE(m.Func) << m.Name;
    }
    EXPECT_THAT(names,
                ElementsAre("telemetryGroup/cellularPerformanceDebug/enabled",
                            "telemetryGroup/cellularPerformanceDebug/interval",
                            "telemetryGroup/trafficUsageDebug/enabled", "telemetryGroup/trafficUsageDebug/interval",
                            "services/sshserver/port", "services/sshserver/enable"));
    EXPECT_THAT(types, ElementsAre("boolean", "int32", "boolean", "int32", "int32", "boolean"));
    // Comparing Values checks the stored type as well as the number, so an interval registered as
    // a 64-bit 600 would fail. The settings above leave out the cellular group, so its true and
    // 600 are defaults.
    EXPECT_EQ(ms[0].Value, Value(true));
    EXPECT_EQ(ms[1].Value, Value(int32_t{600}));
    EXPECT_EQ(ms[2].Value, Value(true));
    // 15m30.9s is 15 * 60 + 30 = 930 seconds, with the 0.9 dropped.
    EXPECT_EQ(ms[3].Value, Value(int32_t{930}));
    EXPECT_EQ(ms[4].Value, c.want_ssh[0]);
    EXPECT_EQ(ms[5].Value, c.want_ssh[1]);
    if (!c.log.empty()) {
      EXPECT_THAT(Log(), HasSubstr(c.log));
    }
  }
}

// Covers the three outcomes of a switch write: unchanged, changed and wrong kind.
TEST_F(ManagedMetricsTest, SwitchesChangeTheConfigurationAndReport) {
  Sshd("port 22\n");
  Register();
  // The next write relies on this default: only if the switch is already off does writing false
  // take the unchanged path.
  ASSERT_FALSE(Cfg().DataTransmission.TrafficUsageDebug.Enabled);

  // The value already in force: nothing written, nothing sent.
  Write(kTrafficUsageDebugEnabled, false);
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "config/user.yaml"));
  EXPECT_THAT(Log(), HasSubstr("TrafficUsageDebugEnabled false is the same as "
                               "the current config"));

  Write(kTrafficUsageDebugEnabled, true);
  Write(kCellularPerformanceDebugEnabled, false);
  EXPECT_TRUE(Cfg().DataTransmission.TrafficUsageDebug.Enabled);
  EXPECT_FALSE(Cfg().DataTransmission.CellularPerformanceDebug.Enabled);
  // Only the switches were written, yet each group is saved with its interval too, because the
  // handler passes on the whole group. The groups stand in the order of the writes.
  EXPECT_EQ(UserYaml(),
            "dataTransmission:\n"
            "  trafficUsageDebug:\n"
            "    enabled: true\n"
            "    interval: 10m0s\n"
            "  cellularPerformanceDebug:\n"
            "    enabled: false\n"
            "    interval: 10m0s\n");
  EXPECT_THAT(Sent(), ElementsAre("{Name:telemetryGroup/trafficUsageDebug/enabled "
                                  "Type:boolean Value:true}",
                                  "{Name:telemetryGroup/cellularPerformanceDebug/enabled "
                                  "Type:boolean Value:false}"));
  EXPECT_THAT(Log(), HasSubstr("telemetryGroup/trafficUsageDebug/enabled: "
                               "true"));

  // Another kind of value changes nothing.
  Write(kCellularPerformanceDebugEnabled, std::string("true"));
  // An integer 1 is refused just like the text "true"; there is no conversion to a switch.
  Write(kCellularPerformanceDebugEnabled, int32_t{1});
  EXPECT_FALSE(Cfg().DataTransmission.CellularPerformanceDebug.Enabled);
  // Still the two messages from the valid changes, so a value of the wrong kind is not answered
  // with a report.
  EXPECT_EQ(agent_.Sent().size(), 2u);
  EXPECT_THAT(Log(), HasSubstr("invalid value for "
                               "telemetryGroup/cellularPerformanceDebug/enabled: true "
                               "is not a boolean"));
}

// Follows an interval with a fraction through an unchanged, a refused and an accepted write.
TEST_F(ManagedMetricsTest, IntervalsReportTheIntervalInForce) {
  Sshd("port 22\n");
  Register(
      "dataTransmission:\n  cellularPerformanceDebug:\n"
      "    interval: 10m0.5s\n");

  // Whole seconds decide: 10m0.5s is 600.
  Write(kCellularPerformanceDebugInterval, int32_t{600});
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("CellularPerformanceDebugInterval 600 is the "
                               "same as the current config"));

  // Below the 10 s minimum: refused, the old interval reported.
  Write(kCellularPerformanceDebugInterval, int32_t{5});
  // The refused 5 leaves the half second in place as well, so the old entry was not rewritten from
  // its rounded value.
  EXPECT_EQ(Cfg().DataTransmission.CellularPerformanceDebug.Interval, 600s + 500ms);
  EXPECT_THAT(Log(), HasSubstr("failed to update cellular performance debug config: "
                               "configuration validation failed: "));

  // The integer kinds of the other datatypes are taken by their value.
  Write(kTrafficUsageDebugInterval, uint16_t{30});
  Write(kCellularPerformanceDebugInterval, int64_t{45});
  EXPECT_EQ(Cfg().DataTransmission.TrafficUsageDebug.Interval, 30s);
  // Changing the interval must not touch the switch beside it, which is still off by default.
  EXPECT_FALSE(Cfg().DataTransmission.TrafficUsageDebug.Enabled);
  EXPECT_EQ(Cfg().DataTransmission.CellularPerformanceDebug.Interval, 45s);
  // The first 600 answers the refused 5: it is 600.5 seconds cut to whole ones. The earlier write
  // of 600 sent nothing.
  EXPECT_THAT(Sent(), ElementsAre("{Name:telemetryGroup/cellularPerformanceDebug/"
                                  "interval Type:int32 Value:600}",
                                  "{Name:telemetryGroup/trafficUsageDebug/"
                                  "interval Type:int32 Value:30}",
                                  "{Name:telemetryGroup/cellularPerformanceDebug/"
                                  "interval Type:int32 Value:45}"));
  EXPECT_THAT(UserYaml(), HasSubstr("  trafficUsageDebug:\n"
                                    "    enabled: false\n"
                                    "    interval: 30s\n"));

  // Values that are no 32-bit integer change nothing.
  Write(kTrafficUsageDebugInterval, int64_t{1} << 40);
  // A float is refused by its type, even though 60.0 is a whole number.
  Write(kTrafficUsageDebugInterval, 60.0f);
  EXPECT_EQ(Cfg().DataTransmission.TrafficUsageDebug.Interval, 30s);
  EXPECT_EQ(agent_.Sent().size(), 3u);
}

TEST_F(ManagedMetricsTest, SSHPortAndSwitch) {
  Sshd("port 22\n");
  // With the service inactive, a new port is only stored in the drop-in file and no restart is
  // expected.
  SshActive("inactive");
  Register();

  Write(kSSHServerPort, int32_t{2222});
  EXPECT_EQ(Dev().ReadFile(helper::kSSHDropInFile), "Port 2222");
  EXPECT_THAT(Dev().Calls("systemctl"), ElementsAre("systemctl is-active ssh.service"));

  // A port the server cannot use is refused; the port in force is reported.
  Write(kSSHServerPort, int32_t{70000});
  // The file still holds the earlier port, which shows that the refusal came before any write to
  // it.
  EXPECT_EQ(Dev().ReadFile(helper::kSSHDropInFile), "Port 2222");
  EXPECT_THAT(Log(), HasSubstr("failed to set ssh port: invalid ssh port 70000: must "
                               "be between 1 and 65535"));

  // The switch reports the written value, also when the change failed.
  Write(kSSHServerEnable, true);
  // Makes the disable command exit with status 1, while the enable before it has already run
  // normally.
  Dev().SetFault("systemctl", "disable", {.status = 1});
  Write(kSSHServerEnable, false);
  EXPECT_THAT(Log(), HasSubstr("failed to disable ssh service: exit status 1"));
  // The second port report is 22 and not 2222, because the port in force is taken from the text
  // given to Sshd, which the drop-in file does not change here. The last entry is false although
  // disabling failed.
  EXPECT_THAT(Sent(), ElementsAre("{Name:services/sshserver/port Type:int32 "
                                  "Value:2222}",
                                  "{Name:services/sshserver/port Type:int32 Value:22}",
                                  "{Name:services/sshserver/enable Type:boolean "
                                  "Value:true}",
                                  "{Name:services/sshserver/enable Type:boolean "
                                  "Value:false}"));
  // One is-active query for two port writes: the refused port never got as far as systemctl. The
  // failed disable is listed once, so it was not tried again.
  EXPECT_THAT(Dev().Calls("systemctl"),
              ElementsAre("systemctl is-active ssh.service", "systemctl enable --now ssh.service",
                          "systemctl disable --now ssh.service"));
  EXPECT_THAT(Log(), Not(HasSubstr("restart")));
}

}  // namespace
}  // namespace orvel::agent::app
