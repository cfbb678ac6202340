// The pieces every peripheral kind shares, against the interface-manager stand-in: what
// reaches the tool (its call log), in which order, and the texts of every failure.
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/pkg/osi/device/peripheral/iostate.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"
#include "orvel-edge/pkg/osi/device/peripheral/script.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"
#include "common/testing/testing.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::peripheral {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// InvalidOption prints this error's text at the head of its message and also keeps it as the
// cause, which is what Is looks for.
const Error kBadRequest = Error::New("can bad request");

// An empty option list is still printed, as [], and two options are joined by a space with no
// comma, as in [on off].
TEST(PeripheralSetterTest, InvalidOptionCarriesTheKindsBadRequest) {
  Error e = InvalidOption(kBadRequest, "terminator", "states", "enabled", "CAN2", {});
  EXPECT_EQ(e.message(), "can bad request: invalid terminator enabled for CAN2, valid states are []");
  EXPECT_TRUE(e.Is(kBadRequest));
  EXPECT_EQ(InvalidOption(kBadRequest, "state", "states", "loud", "B1", {"on", "off"}).message(),
            "can bad request: invalid state loud for B1, valid states are [on off]");
}

// The queue runs in order; the first failure ends it and the calls before it stay.
TEST(PeripheralSetterTest, SettersRunInOrderUntilTheFirstFailure) {
  SimDevice dev;
  // Each queued pair becomes one run of the tool, with the setter and its value as the last two
  // arguments.
  ASSERT_TRUE(RunSetters("dio", "DI1", {{"set_direction", "output"}, {"set_state", "high"}}));
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt dio DI1 set_direction output",
                                       "ov-interface-mgmt dio DI1 set_state high"));

  // ElementsAre compares the whole log, so the two dio calls must go before the next part counts
  // its own.
  std::filesystem::remove(dev.Path("/platform/calls.log"));
  // The fault hits the second of three setters, so the run has one call before it that must stay
  // and one after it that must not happen.
  dev.SetFault("ov-interface-mgmt", "serialport COM1 set_terminator", {.status = 3, .output = "busy\n"});
  Status st = RunSetters("serialport", "COM1", {{"set_interface", "RS-485-2W"}, {"set_terminator", "enabled"},
                                                {"set_pull_up_down", "enabled"}});
  ASSERT_FALSE(st);
  // Two layers build this text: RunSetters names the setter and the item, ConfigureQUBTInterface
  // adds the exit status and the tool's output, whose newline is kept.
  EXPECT_EQ(st.error().message(),
            "failed to set set_terminator for COM1: failed to configure QUBT interface: exit status 3, log: busy\n");
  // The failed call is in the log as well, because the tool did run; set_pull_up_down is not.
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt serialport COM1 set_interface RS-485-2W",
                                       "ov-interface-mgmt serialport COM1 set_terminator enabled"));
  // Nothing is rolled back: the interface mode set by the first call is still in the tool's data.
  EXPECT_THAT(dev.ReadFile("/platform/ov-interface-mgmt/serialport.json"), ::testing::HasSubstr("RS-485-2W"));

  // One-word changes and an empty queue.
  std::filesystem::remove(dev.Path("/platform/calls.log"));
  // With no value given, the command ends at the setter word instead of carrying an empty
  // argument.
  ASSERT_TRUE(RunSetters("partition", "SDp1", {{"mount"}}));
  // An empty queue succeeds without a run, so the log below holds the mount call alone.
  ASSERT_TRUE(RunSetters("partition", "SDp1", {}));
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt partition SDp1 mount"));
}

// A mode the options have no entry for (a disabled port's) offers nothing, and a request
// under it is refused before any call.
TEST(PeripheralSetterTest, AModeWithoutOptionsRefusesEveryValue) {
  SimDevice dev;
  const ModeOptions options = {{"RS-485-2W", {"enabled", "disabled"}}};
  EXPECT_THAT(OptionsUnder(options, "RS-485-2W"), ElementsAre("enabled", "disabled"));
  EXPECT_THAT(OptionsUnder(options, "RS-232"), IsEmpty());
  // The two values differ, so the comparison alone would queue set_terminator; the empty log shows
  // that the options check comes first.
  const std::string requested = "enabled", current = "disabled";
  Status st = ApplySettings(kBadRequest, "serialport", "COM1",
                            {{"terminator", "terminators", "set_terminator", requested, current,
                              OptionsUnder(options, "RS-232")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "can bad request: invalid terminator enabled for COM1, valid terminators are []");
  EXPECT_THAT(dev.Calls(), IsEmpty());
}

// A name the tool would read as an option never reaches it.
TEST(PeripheralToolTest, OptionLikeNamesRunNothing) {
  SimDevice dev;
  // These cover a leading dash, the empty name, a space and a path. Both the changing and the
  // reading call must refuse them, as each does its own name check.
  for (const char* name : {"-h", "--json", "", "a b", "../x"}) {
    Status st = ConfigureQUBTInterface("buzzer", name, {"set_state", "on"});
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(validation::ErrInvalidName)) << name;
    EXPECT_FALSE(FetchQUBTInterface<std::string>("buzzer", name)) << name;
  }
  // One look at the end covers both calls for all five names.
  EXPECT_THAT(dev.Calls(), IsEmpty());
}

// SetIOState takes the item's state as an already finished read, so the table can hand in a failed
// read without any fetch.
TEST(PeripheralIOStateTest, ChangesFollowTheCurrentState) {
  SimDevice dev;
  EXPECT_EQ(IOStateOf("enabled").supported, true);
  EXPECT_EQ(IOStateOf("disabled").supported, true);
  EXPECT_EQ(IOStateOf("N/A").supported, false);
  EXPECT_EQ(IOStateOf("N/A").state, "N/A");

  struct Case {
    Result<IOState> current;
    // An empty request or "N/A" asks for no change and succeeds without a call, but only on an
    // item that supports the state: on an unsupported one even the empty request fails.
    std::string requested;
    std::string error;  // "" for success
    bool runs;
  } cases[] = {
      {Fail(Error::New("failed to get interface CAN9: boom")), "enabled",
       "failed to get iostate for CAN1: failed to get interface CAN9: boom", false},
      {IOStateOf("N/A"), "enabled", "iostate is not supported for CAN1", false},
      {IOStateOf("N/A"), "", "iostate is not supported for CAN1", false},
      {IOStateOf("enabled"), "", "", false},
      {IOStateOf("enabled"), "N/A", "", false},
      {IOStateOf("enabled"), "enabled", "", true},  // also when it is the current one
      {IOStateOf("enabled"), "disabled", "", true},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so its size below is the number of calls that this case
    // made, 0 or 1.
    std::filesystem::remove(dev.Path("/platform/calls.log"));
    Status st = SetIOState("can", "CAN1", c.current, c.requested);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.requested;
    EXPECT_EQ(dev.Calls().size(), c.runs ? 1u : 0u) << c.requested;
  }
  // The log was last cleared at the start of the final case, so only that case's call is left to
  // check word by word.
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt can CAN1 set_io_state disabled"));

  // Set after the loop, since the fault would also fail the table's successful changes.
  dev.SetFault("ov-interface-mgmt", "can CAN1 set_io_state", {.status = 1, .output = "refused\n"});
  Status st = SetIOState("can", "CAN1", IOStateOf("enabled"), "disabled");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to set iostate for CAN1: failed to configure QUBT interface: exit status 1, log: refused\n");
}

// The key STATE fills the field state and the unknown key x is ignored; the record is written back
// with its own lower-case names only.
TEST(PeripheralIOStateTest, RequestRecord) {
  auto s = IOState::FromJson(nlohmann::json::parse(R"({"STATE": "enabled", "supported": true, "x": 1})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state, "enabled");
  EXPECT_TRUE(s->supported);
  EXPECT_EQ(s->ToJson().dump(), R"({"state":"enabled","supported":true})");
  // A number is not turned into text: the read fails and names the record and the field.
  auto bad = IOState::FromJson(nlohmann::json::parse(R"({"state": 1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot read a number into field IOState.state (a text)");
}

// A script name is an argument of the tool and the name of the tool's own copy.
TEST(PeripheralScriptTest, ScriptNames) {
  // "." and ".." are refused as whole names only, which is why "..." and ".door" pass in the
  // second loop.
  for (const char* name : {".", "..", "-x", "", "a/b", "a b"}) {
    Status st = ValidateScriptName(name);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(validation::ErrInvalidName)) << name;
  }
  for (const char* name : {"door", "a.sh", "...", ".door", "x-"}) EXPECT_TRUE(ValidateScriptName(name)) << name;
}

// The script file is named by the local time of the upload, not converted to UTC.
TEST(PeripheralScriptTest, FileNameCarriesTheLocalTime) {
  // This is 04:59:59 UTC on 1 February 2024. Five hours back is 23:59:59 on 31 January, so a wrong
  // zone shows in the day and the month too.
  const auto at = std::chrono::sys_days(std::chrono::year(2024) / 2 / 1) + std::chrono::hours(4) +
                  std::chrono::minutes(59) + std::chrono::seconds(59);
  {
    // The variable is set for this block only. tzset makes the C library take up the new zone,
    // which localtime_r need not do by itself.
    orvel::testutil::ScopedEnv tz("TZ", "EST5");
    ::tzset();
    EXPECT_EQ(ScriptFileName("door", at), "door-orvel-edge-20240131T235959Z.sh");
  }
  orvel::testutil::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  // The same instant with a zero offset keeps its date and hour, so the difference between the two
  // names comes from the zone alone.
  EXPECT_EQ(ScriptFileName("door", at), "door-orvel-edge-20240201T045959Z.sh");
}

}  // namespace
}  // namespace orvel::edge::osi::peripheral
