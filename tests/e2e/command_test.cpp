// The program's commands, run as the real binary on a simulated device.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using platform::testutil::SimDevice;
using platform::testutil::WaitForFileText;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// What one run of the binary left behind. The code stays -1 unless a process was started and
// waited for, so a run that never began cannot pass for exit status 0 or 1.
struct Ran {
  int code = -1;
  std::string out{}, err{};
};

// Blocks until the binary ends, with a deadline of 60 s, and keeps the two output streams apart
// because tests check which one a message reached. A failed start is returned as code -1 with the
// reason in err, so the caller's check of the code fails and can print it.
Ran RunEdge(std::vector<std::string> args) {
  std::vector<std::string> argv = {SimDevice::BinDir() + "/orvel-edge"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
  if (!p) return {.code = -1, .out = "", .err = p.error().message()};
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)});
  return {e.exit_code, p->out(), p->err()};
}

// Cuts the prefix and the final newline off the --version output: "sysman version 1.2 (git:ab)\n"
// has 28 characters, 15 of them prefix, so 28 - 15 - 1 = 12 remain, "1.2 (git:ab)". Output of
// another shape gives "?".
std::string VersionText() {
  Ran r = RunEdge({"--version"});
  const std::string prefix = "sysman version ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Empty output fails it first, which keeps back() from being called on an empty string.
  if (r.out.rfind(prefix, 0) != 0 || r.out.back() != '\n') return "?";
  return r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
}

TEST(VersionCommandTest, VersionOptionNamesTheRootAndTheRevision) {
  SimDevice dev;
  Ran r = RunEdge({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, MatchesRegex("sysman version [^ ]+ \\(git:[0-9a-z]+\\)\n"));
}

TEST(VersionCommandTest, PrintsThreeLinesFromTheDevice) {
  SimDevice dev;
  dev.Set("model-name", "KRT3-ME221");
  dev.Set("krt-version", "KRT3 2.0.1");
  Ran r = RunEdge({"version"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The last line is compared with what a second run prints for --version, so the two commands
  // must agree and no version is fixed here.
  EXPECT_EQ(r.out, "Model Name               : KRT3-ME221\n"
                   "OS Version               : KRT3 2.0.1\n"
                   "TQX Version  \t\t\t  : " + VersionText() + "\n");
}

TEST(VersionCommandTest, FailingToolPrintsNoLineAndTheError) {
  struct Case {
    // The key is the leading part of the tool's arguments: "info" picks out the call "info ver
    // -J".
    std::string tool, key, error;
  };
  const Case cases[] = {
      {"ov-boot-mgmt", "info", "failed to get image info: failed to execute command [ov-boot-mgmt info ver -J]: exit status 3"},
      {"ov-ver", "-A", "failed to get image info: failed to execute command [ov-ver -A -J]: exit status 3"},
      {"ov-interface-mgmt", "deviceinfo",
       "failed to get device info: failed to execute command [ov-interface-mgmt deviceinfo --json]: exit status 3"},
  };
  for (const Case& c : cases) {
    // Each case has a device of its own, so that exactly one tool fails in it.
    SimDevice dev;
    dev.SetFault(c.tool, c.key, {.status = 3, .output = "simulated failure\n"});
    Ran r = RunEdge({"version"});
    // The tool's status 3 appears only in the message; the program itself ends with 1.
    EXPECT_EQ(r.code, 1);
    // Once the log output is chosen, standard error goes to standard output too: the
    // parser's report and usage first, then the error alone on the last line.
    EXPECT_THAT(r.out, ::testing::StartsWith("Error: " + c.error + "\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("\n\n" + c.error + "\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Model Name")));
  }
}

TEST(LogFileTest, MissingDirectoryIsMadeAndRunsAppend) {
  SimDevice dev;
  const std::string dir = dev.Path("/var/log/deep/er");
  const std::string file = dir + "/edge.log";
  dev.WriteFile("/var/log/keep.log", "earlier run\n");

  // The mask can be read only by setting it, so it is put back at once, before the binary is
  // started and inherits it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Ran first = RunEdge({"--log-file", file, "version"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "");  // everything went to the file
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // With a mask of 027, for example, the directory must have mode 0750 and the file 0640.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // The option is accepted after the command too; the file is appended to.
  Ran second = RunEdge({"version", "--log-file", file});
  EXPECT_EQ(second.code, 0) << second.err;
  std::string text = dev.ReadFile("/var/log/deep/er/edge.log");
  EXPECT_EQ(text.find("Model Name"), 0u);
  // Starting at 1 skips the match at 0, so this finds the second run's output; a truncated file
  // would hold only one.
  EXPECT_NE(text.find("Model Name", 1), std::string::npos);

  Ran existing = RunEdge({"--log-file", dev.Path("/var/log/keep.log"), "version"});
  EXPECT_EQ(existing.code, 0);
  EXPECT_EQ(dev.ReadFile("/var/log/keep.log").rfind("earlier run\nModel Name", 0), 0u);
}

TEST(LogFileTest, UnusablePathFailsBeforeTheCommandRuns) {
  SimDevice dev;
  dev.WriteFile("/plainfile", "x");
  Ran r = RunEdge({"--log-file", dev.Path("/plainfile/sub/edge.log"), "version"});
  EXPECT_EQ(r.code, 1);
  // The error names the path component that is a plain file, not the directory below it that was
  // wanted.
  EXPECT_EQ(r.out, "Failed to create log file directory: mkdir " + dev.Path("/plainfile") + ": not a directory\n");
  EXPECT_EQ(dev.Calls().size(), 0u);  // the command never ran

  // Here the parent directory exists, so the directory step passes and opening the file is what
  // fails.
  std::filesystem::create_directories(dev.Path("/var/log/adir"));
  r = RunEdge({"--log-file", dev.Path("/var/log/adir"), "version"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Failed to open log file: open " + dev.Path("/var/log/adir") + ": is a directory\n");
}

TEST(CommandTreeTest, ParentsAndUnknownCommands) {
  SimDevice dev;
  Ran parent = RunEdge({"core-db"});
  EXPECT_EQ(parent.code, 0);
  EXPECT_THAT(parent.out, HasSubstr("Core Database"));
  Ran audit = RunEdge({"help", "audit"});
  EXPECT_EQ(audit.code, 0);
  EXPECT_THAT(audit.out, HasSubstr("Audit service management"));

  Ran unknown = RunEdge({"reboot-now"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Error: "));
  EXPECT_THAT(unknown.out, HasSubstr("reboot-now"));
}

TEST(CommandTreeTest, ReadersWithoutADaemonLogAnErrorAndEndWithStatus1) {
  SimDevice dev;
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole output: one error line, no usage
  } cases[] = {
      {{"core-db", "show"}, "ERROR\\[[^]]+\\] <core-db> failed to show data, err:[^\n]+\n"},
      {{"audit", "ls"}, "ERROR\\[[^]]+\\] <aduit> do request failed.\\(error:[^\n]+\n"},
  };
  // No daemon is started in this test, so each reader finds nobody to answer it.
  for (const Case& c : cases) {
    Ran r = RunEdge(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_THAT(r.out, MatchesRegex(c.line)) << c.args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST(DaemonCommandTest, BootsThePhasesInTableOrderAndStopsOnSigint) {
  SimDevice dev;
  const std::string log = dev.Path("/var/log/orvel-edge/daemon.log");
  auto p = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "daemon", "--log-file", log},
                           .output = Process::Output::kDiscard});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(WaitForFileText(log, "TQX is Ready")) << dev.ReadFile("/var/log/orvel-edge/daemon.log");
  // The signal is sent only once the ready line is in the log, so the start-up lines checked below
  // are already written.
  ASSERT_TRUE(p->Signal(SIGINT));
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(30)});
  EXPECT_EQ(e.exit_code, 0);

  const std::string text = dev.ReadFile("/var/log/orvel-edge/daemon.log");
  size_t at = 0;
  const char* phases[] = {"init", "base", "network", "information", "device", "system_maintenance", "security",
                          "supports"};
  // The count 8 stands in the loop bound and in the expected text as well as in the length of the
  // list; a new phase changes all three.
  for (int i = 0; i < 8; ++i) {
    std::string box = fmt::format("PHASE: {}({}/8) is starting)", phases[i], i + 1);
    size_t found = text.find(box, at);
    ASSERT_NE(found, std::string::npos) << box;
    // The next search starts from this match, so a phase logged before its predecessor is not
    // found and the test fails.
    at = found;
  }
  EXPECT_THAT(text, HasSubstr("SERVICE:buzzer(7/9) is starting"));
  // A missing button line gives npos, the largest value, and fails the comparison; a missing
  // buzzer line would pass it, which is why its presence is checked first.
  EXPECT_LT(text.find("SERVICE:button(6/9) is started"), text.find("SERVICE:buzzer(7/9) is starting"));
  EXPECT_THAT(text, HasSubstr("#       Version : "));
  EXPECT_THAT(text, HasSubstr("<sysman> bye bye\n"));
  // The stop asked for ends the servers: no failure of theirs.
  EXPECT_THAT(text, ::testing::ContainsRegex("INFO\\[[^]]+\\] <internalServer> http: Server closed\n"));
  EXPECT_THAT(text, Not(::testing::ContainsRegex("(ERROR|WARNING)\\[[^]]+\\] <[^>]+> http: Server closed")));
}

}  // namespace
}  // namespace orvel::e2e
