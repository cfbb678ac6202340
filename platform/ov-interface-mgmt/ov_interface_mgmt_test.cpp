// The interface-manager stand-in run as a program on a simulated device: its command
// forms, its items as JSON state that a test sets up and reads back, the call log and
// fault injection.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These tests run ov-interface-mgmt as a child process and check its exit status, its two output
// streams and the files it leaves on a simulated device. Each test makes its SimDevice before the
// first run; through it the test also prepares state files, sets faults and reads the call log.
// Tool performs one run and returns an Outcome, whose status stays -1 if the program could not be
// started. Separate runs share no memory, so a later run sees a setter's change through the JSON
// files.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Keeps the two streams apart, so a test can require a message on one and nothing on the other. A
// failed start gives -1, which matches neither the 0 nor the 1 the tests expect, and the deadline
// bounds a run that hangs.
Outcome Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ov-interface-mgmt"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
  if (!p) return {};
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 30s});
  return {e.exit_code, p->out(), p->err()};
}

// A path as seen on the device; dev.Path turns it into the real one below the simulated root.
constexpr std::string_view kEthernetState = "/platform/ov-interface-mgmt/ethernet.json";

TEST(InterfaceMgmtStandInTest, TheSimulatedDevicesItems) {
  SimDevice dev;
  Outcome lan1 = Tool({"ethernet", "LAN1", "--json"});
  ASSERT_EQ(lan1.status, 0) << lan1.err;
  EXPECT_EQ(json::parse(lan1.out), json::parse(R"({"name": "LAN1", "deviceName": "eth0", "ioState": "enabled"})"));
  // The parsed comparison above ignores member order and spacing; this one pins the exact text,
  // with two-space indentation, name first and a final newline.
  EXPECT_EQ(lan1.out, "{\n  \"name\": \"LAN1\",\n  \"deviceName\": \"eth0\",\n  \"ioState\": \"enabled\"\n}\n");
  EXPECT_EQ(json::parse(Tool({"ethernet", "LAN2", "--json"}).out)["ioState"], "N/A");

  Outcome modems = Tool({"cellular", "--json"});
  ASSERT_EQ(modems.status, 0) << modems.err;
  EXPECT_EQ(json::parse(modems.out),
            json::parse(R"([{"name": "Cellular1", "deviceName": "wwan0", "simSlotNumber": "2"}])"));
  EXPECT_EQ(json::parse(Tool({"cellular", "Cellular1", "--json"}).out)["simSlotNumber"], "2");

  // Reading writes nothing.
  EXPECT_FALSE(std::filesystem::exists(dev.Path(kEthernetState)));
  // ElementsAre wants exactly these calls in this order, so an extra run of the tool would fail
  // here too.
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt ethernet LAN1 --json", "ov-interface-mgmt ethernet LAN2 --json",
                                       "ov-interface-mgmt cellular --json",
                                       "ov-interface-mgmt cellular Cellular1 --json"));
}

TEST(InterfaceMgmtStandInTest, SetIOStateIsKept) {
  SimDevice dev;
  Outcome set = Tool({"ethernet", "LAN1", "set_io_state", "disabled"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "");
  // This is a new process, so the value it prints must have come from the file and not from the
  // setter's memory.
  EXPECT_EQ(json::parse(Tool({"ethernet", "LAN1", "--json"}).out)["ioState"], "disabled");
  // The whole list is kept, in the form a test writes it.
  EXPECT_EQ(json::parse(dev.ReadFile(kEthernetState)),
            json::parse(R"([{"name": "LAN1", "deviceName": "eth0", "ioState": "disabled"},
                            {"name": "LAN2", "deviceName": "eth1", "ioState": "N/A"}])"));
}

TEST(InterfaceMgmtStandInTest, RefusalsExit1AndChangeNothing) {
  SimDevice dev;
  const std::vector<std::vector<std::string>> refused = {
      {"ethernet", "LAN2", "set_io_state", "enabled"},  // no switchable I/O state
      {"ethernet", "LAN1", "set_io_state", "on"},
      {"ethernet", "LAN1", "set_io_state", ""},
      {"ethernet", "LAN9", "--json"},
      {"ethernet", "LAN9", "set_io_state", "enabled"},
      {"ethernet", "--json"},  // no list form
      {"ethernet", "LAN1", "set_speed", "100"},
      {"cellular", "Cellular2", "--json"},
      {"cellular", "Cellular1", "set_io_state", "enabled"},
      {"modem", "--json"},
      {"../ethernet", "LAN1", "--json"},
      {},
  };
  // Every refusal leaves standard output empty and explains itself on standard error, so a caller
  // that parses the output cannot take an error for data. The last entry runs the tool without
  // arguments.
  for (const auto& args : refused) {
    Outcome r = Tool(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    EXPECT_NE(r.err, "") << ::testing::PrintToString(args);
  }
  EXPECT_THAT(Tool({"ethernet", "LAN9", "--json"}).err, HasSubstr("ethernet \"LAN9\" not found"));
  // All the runs above share one device, so this single check covers each refused setter.
  EXPECT_FALSE(std::filesystem::exists(dev.Path(kEthernetState)));
}

TEST(InterfaceMgmtStandInTest, ATestSetsUpItsOwnDevice) {
  SimDevice dev;
  // A state file replaces the built-in items of its kind. Members the tool does not know, such as
  // "extra", and unusual values have to come back unchanged.
  dev.WriteFile("/platform/ov-interface-mgmt/cellular.json",
                R"([{"name": "Cellular1", "deviceName": "wwan0", "simSlotNumber": "1"},
                    {"name": "Cellular2", "deviceName": "wwan1", "simSlotNumber": "x", "extra": [1, 2]}])");
  Outcome list = Tool({"cellular", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(json::parse(list.out).size(), 2u);
  EXPECT_EQ(json::parse(Tool({"cellular", "Cellular2", "--json"}).out),
            json::parse(R"({"name": "Cellular2", "deviceName": "wwan1", "simSlotNumber": "x", "extra": [1, 2]})"));

  // Valid JSON but an object instead of a list, which must be refused and not treated as one item.
  dev.WriteFile("/platform/ov-interface-mgmt/cellular.json", R"({"name": "Cellular1"})");
  Outcome broken = Tool({"cellular", "--json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("not a JSON list of items"));
}

TEST(InterfaceMgmtStandInTest, FaultsReplaceTheToolsAnswer) {
  SimDevice dev;
  // The fault names the start of a command line: it also applies to the call that goes on with
  // "disabled", but not to the --json read below.
  dev.SetFault("ov-interface-mgmt", "ethernet LAN1 set_io_state", {.status = 3, .output = "device busy\n"});
  Outcome r = Tool({"ethernet", "LAN1", "set_io_state", "disabled"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "device busy\n");
  // Still "enabled": the faulted run gave its answer without doing the work.
  EXPECT_EQ(json::parse(Tool({"ethernet", "LAN1", "--json"}).out)["ioState"], "enabled");
  dev.SetFault("ov-interface-mgmt", "cellular", {.output = "not json"});
  EXPECT_EQ(Tool({"cellular", "--json"}).out, "not json");
}

// Each run reads, changes and writes the whole list: the lock keeps concurrent setters
// from undoing each other.
TEST(InterfaceMgmtStandInTest, ConcurrentSettersAllLand) {
  SimDevice dev;
  json ports = json::array();
  for (int i = 0; i < 8; ++i) {
    ports.push_back({{"name", "P" + std::to_string(i)}, {"deviceName", "eth" + std::to_string(i)}, {"ioState", "enabled"}});
  }
  dev.WriteFile(kEthernetState, ports.dump());
  std::vector<Process> runs;
  for (int i = 0; i < 8; ++i) {
    // Started directly because Tool waits for its run to end; here all eight must be under way
    // before the first wait, so that they can overlap.
    auto p = Process::Start({.argv = {"ov-interface-mgmt", "ethernet", "P" + std::to_string(i), "set_io_state", "disabled"}});
    ASSERT_TRUE(p) << p.error().message();
    runs.push_back(std::move(*p));
  }
  for (Process& p : runs) EXPECT_EQ(p.Wait({.deadline = Process::Clock::now() + 30s}).exit_code, 0);
  // A setter that wrote back a list read before another's change would leave that other port
  // "enabled".
  for (const json& port : json::parse(dev.ReadFile(kEthernetState))) EXPECT_EQ(port["ioState"], "disabled") << port;
}

// The peripheral kinds keep what their setters change, and refuse what the device cannot
// do, as the daemon's providers rely on.
TEST(InterfaceMgmtStandInTest, PeripheralSetters) {
  SimDevice dev;
  const std::vector<std::vector<std::string>> refused = {
      {"dio", "DI2", "set_direction", "output"},   // fixed direction
      {"dio", "DI1", "set_state", "high"},         // an input's level
      {"dio", "DO1", "set_event", "rising"},       // an output's event
      {"dio", "DO1", "set_hook", "none"},
      {"serialport", "COM2", "set_terminator", "enabled"},  // not configurable
      {"serialport", "COM1", "set_io_state", "on"},
      {"can", "CAN2", "set_terminator", "enabled"},
      {"disk", "eMMC", "set_automount", "true"},
      {"buzzer", "Buzzer1", "set_state", "loud"},
      {"partition", "SDp9", "mount"},
  };
  for (const auto& args : refused) {
    Outcome r = Tool(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_NE(r.err, "") << ::testing::PrintToString(args);
  }
  // The direction has to change first: set_state on DI1 was refused above while it was still an
  // input.
  ASSERT_EQ(Tool({"dio", "DI1", "set_direction", "output"}).status, 0);
  ASSERT_EQ(Tool({"dio", "DI1", "set_state", "low"}).status, 0);
  json di1 = json::parse(Tool({"dio", "DI1", "--json"}).out);
  EXPECT_EQ(di1["direction"], "output");
  EXPECT_EQ(di1["state"], "low");

  // Mounting gives the partition a mount point below the root; unmounting takes it away.
  ASSERT_EQ(Tool({"partition", "SDp1", "mount"}).status, 0);
  json sd = json::parse(Tool({"partition", "SDp1", "--json"}).out);
  EXPECT_EQ(sd["isMounted"], "Y");
  // The reported mount point is the device's own path; the directory itself lies below the
  // simulated root, as the next check shows.
  EXPECT_EQ(sd["mountpoint"], "/media/SDp1");
  EXPECT_TRUE(std::filesystem::is_directory(dev.Path("/media/SDp1")));
  ASSERT_EQ(Tool({"partition", "SDp1", "unmount"}).status, 0);
  // Unmounting again succeeds and changes nothing, unlike deleting a hook twice.
  ASSERT_EQ(Tool({"partition", "SDp1", "unmount"}).status, 0);
  sd = json::parse(Tool({"partition", "SDp1", "--json"}).out);
  EXPECT_EQ(sd["isMounted"], "N");
  EXPECT_EQ(sd["mountpoint"], "");
  // Integers stay integers.
  EXPECT_EQ(json::parse(Tool({"can", "CAN1", "--json"}).out)["maximumSupportedBitrate"], 1000000);
  // Compared with a number, so a count printed as the string "4" would fail.
  EXPECT_EQ(json::parse(Tool({"disk", "--json"}).out)[0]["numberOfPartitions"], 4);
}

// The scripts the tool keeps: its own copy of an executable file, refusals of what it
// cannot take, and bindings only to what it lists.
TEST(InterfaceMgmtStandInTest, ScriptForms) {
  SimDevice dev;
  const std::string script = dev.Path("/upload/door.sh");
  dev.WriteFile("/upload/door.sh", "#!/bin/sh\necho door\n");
  // The file as written has no execute permission; the same command succeeds once the next line
  // grants it.
  EXPECT_EQ(Tool({"dio", "add_hook", "door", script}).status, 1);  // not executable
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_EQ(Tool({"dio", "add_hook", "door", script}).status, 0);
  EXPECT_EQ(Tool({"dio", "add_hook", "door", script}).status, 1);  // listed already
  // The original is removed before the check, so the content read next must come from the tool's
  // own copy.
  std::filesystem::remove(script);
  EXPECT_EQ(dev.ReadFile("/platform/ov-interface-mgmt/dio-hooks/door"), "#!/bin/sh\necho door\n");
  json hooks = json::parse(Tool({"dio", "list_hook", "--json"}).out);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["name"], "door");

  EXPECT_EQ(Tool({"dio", "DI1", "set_hook", "ghost"}).status, 1);
  EXPECT_EQ(Tool({"dio", "DI1", "set_hook", "door"}).status, 0);
  // "none" releases the binding, so the hook is no longer in use when it is deleted.
  EXPECT_EQ(Tool({"dio", "DI1", "set_hook", "none"}).status, 0);
  EXPECT_EQ(Tool({"dio", "delete_hook", "door"}).status, 0);
  // The first delete removed the entry, so a second one names an unknown hook and is refused.
  EXPECT_EQ(Tool({"dio", "delete_hook", "door"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(dev.Path("/platform/ov-interface-mgmt/dio-hooks/door")));

  // The device's reserved action stays; a button binds to listed actions or "disabled".
  EXPECT_EQ(json::parse(Tool({"button", "list_action", "--json"}).out)[0]["reserved"], true);
  // Reserved means it cannot be deleted; binding a button to it is still allowed.
  EXPECT_EQ(Tool({"button", "delete_action", "factory-reset"}).status, 1);
  EXPECT_EQ(Tool({"button", "SW1", "set_action", "factory-reset"}).status, 0);
  EXPECT_EQ(Tool({"button", "SW1", "set_action", "ghost"}).status, 1);
  EXPECT_EQ(Tool({"button", "SW1", "set_action", "disabled"}).status, 0);
}

}  // namespace
}  // namespace orvel::platform
