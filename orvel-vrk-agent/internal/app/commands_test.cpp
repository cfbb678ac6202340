/*
 * Exercises the commands through the handlers that RegisterCommands leaves in a RecordingAgent,
 * called directly in the role of the cloud. Downloads come from a real local HTTP server, and the
 * daemon's side is a queue of prepared answers whose received requests are checked afterwards.
 * Options have to be set before Register, which passes a copy to the handlers. Background steps
 * are awaited through the log, a counter or the shutdown channel. The wrapper scripts are also run
 * in bash, and live telemetry is driven once through a real MetricsManager.
 */
#include "orvel-vrk-agent/internal/app/commands.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/app/app_fixture.h"
#include "orvel-vrk-agent/internal/metrics/metrics_manager.h"
#include "orvel-vrk-agent/internal/signals/signals.h"

namespace orvel::agent::app {
namespace {

namespace fs = std::filesystem;
using remoteagent::AdvancedCommandIn;
using remoteagent::AdvancedCommandOut;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Value = remoteagent::Value;
using namespace std::chrono_literals;

const std::string kPeer = ORVEL_DOWNLOAD_PEER;

// An HTTP server for the downloads, serving the files of `served/` below
// `dir` at /files/<name> (testdata of the downloads' tests).
class Peer {
 public:
  explicit Peer(const orvel::testutil::ScratchDir& dir) : dir_(dir) {
    fs::create_directories(dir / "served");
    // The server reports its port in a file instead of being given one, so no fixed port has to be
    // free.
    auto p = Process::Start({.argv = {"python3", kPeer, "serve", "--root", dir / "served", "--port-file", dir / "port"},
                             .output = Process::Output::kInherit});
    EXPECT_TRUE(p.has_value());
    if (p) server_.emplace(std::move(*p));
    // The file's appearance is the sign that the port is known; the address cannot be built before
    // that.
    EXPECT_TRUE(orvel::testutil::WaitFor([&] { return fs::exists(dir / "port"); }, 20s));
    base_ = "http://127.0.0.1:" + orvel::testutil::ReadFile(dir / "port");
  }
  ~Peer() {
    // Empty when the process did not start; there is then nothing to end.
    if (server_) {
      (void)server_->Signal(SIGKILL);
      // Collects the killed child, so no dead process remains for the rest of the test run.
      server_->Wait();
    }
  }
  std::string Url(std::string_view name) const { return base_ + "/files/" + std::string(name); }
  std::string Served(std::string_view name) const { return dir_ / ("served/" + std::string(name)); }

 private:
  // Held by reference: the scratch directory must outlive the server. In the tests it belongs to
  // the fixture and the Peer is a local.
  const orvel::testutil::ScratchDir& dir_;
  std::optional<Process> server_;
  std::string base_;
};

// Prepares options with a short poll, a counted shutdown and a private temporary directory. Tests
// adjust opts_ and then call Register.
class CommandsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The handlers create only the last path component, so the base has to exist;
    // NoTempFolderNoDownload covers the other case.
    fs::create_directories(temp_);
    opts_.temp_dir = temp_;
    opts_.task_poll = 1ms;
    // Called on the background thread of Delete, hence the atomic counter.
    opts_.shutdown = [this] { shutdowns_++; };
    opts_.download.allow_http = true;  // the test's file server has no TLS
  }

  void Register() {
    // A configuration that the test has loaded itself is kept, as others, such as a metrics
    // manager, may already refer to it.
    if (!config_) config_ = LoadConfig();
    opts_.config = config_.get();
    RegisterCommands(agent_, opts_);
  }
  // Calls the handler on the test's own thread, so an advanced command returns here only after its
  // task has ended. An unknown name fails the test and gives an empty answer.
  AdvancedCommandOut Run(std::string_view name, Value value, std::string data = "{}", std::string task = "task-1") {
    for (const auto& c : agent_.commands()) {
      if (c.name == name)
        return c.handler(AdvancedCommandIn{.TaskID = task, .Value = std::move(value), .Data = std::move(data)});
    }
    ADD_FAILURE() << "no command " << name;
    return {};
  }
  // Method and address of each request, in the order the daemon saw them.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : daemon_->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // True once each command has removed the directory it made, whether it succeeded or not.
  bool TempEmpty() const { return fs::is_empty(temp_); }

  // scratch_ belongs to the base class and is therefore built before this initialiser uses it.
  std::string temp_ = scratch_ / "tmp";
  std::unique_ptr<config::GlobalConfigManager> config_;
  CommandOptions opts_;
  std::atomic<int> shutdowns_{0};
};

TEST_F(CommandsTest, RegistersFiveCommandsInOrder) {
  Register();
  std::vector<std::string> names;
  std::vector<int> kinds;
  for (const auto& c : agent_.commands()) {
    names.push_back(c.name);
    kinds.push_back(static_cast<int>(c.kind));
  }
  EXPECT_THAT(names, ElementsAre("Node Control/Reboot", "Node Control/Delete", "Node Control/Run Script",
                                 "Node Control/OTA", "Node Control/Publish System Metric"));
  // 0 stands for the basic commands and 1 for the advanced ones: the first two are registered as
  // basic, the other three as advanced.
  EXPECT_THAT(kinds, ElementsAre(0, 0, 1, 1, 1));
}

TEST_F(CommandsTest, RebootAnswersAtOnceAndAsksTheDaemonLater) {
  {
    // Long before the reboot: the answer is there, the request is not; the
    // agent's end cancels the pending reboot.
    helper::RecordingAgent agent;
    // If the handlers' end did not cancel the wait, leaving this scope would block for the hour.
    opts_.reboot_delay = 1h;
    config_ = LoadConfig();
    opts_.config = config_.get();
    RegisterCommands(agent, opts_);
    // Index 0 is Reboot, the first one registered. The value false shows that the request's value
    // is ignored: the answer still carries true.
    auto out = agent.commands()[0].handler({.TaskID = "t1", .Value = false});
    EXPECT_EQ(out.TaskID, "t1");
    EXPECT_EQ(out.Code, 200);
    EXPECT_EQ(out.Status, "rebooting");
    EXPECT_EQ(out.Value, Value(true));
  }
  // Checked after the local agent is gone and its thread joined, so no late request can slip in
  // behind the check.
  EXPECT_THAT(daemon_->Requests(), IsEmpty());

  opts_.reboot_delay = 1ms;
  Register();
  // A refusal makes the handler log an error, which gives the test something to wait for; a
  // successful reboot request logs nothing further.
  daemon_->Answer(500, R"({"error":{"code":500,"message":"busy"}})");
  // The answer is 200 even though the daemon will refuse, because it is returned without waiting
  // for the request.
  EXPECT_EQ(Run(kRebootCommand, true).Code, 200);
  ASSERT_TRUE(
      orvel::testutil::WaitFor([&] { return Log().find("error:failed to reboot device") != std::string::npos; }, 20s))
      << Log();
  EXPECT_THAT(Targets(), ElementsAre("POST /api/v1/system/reboot"));
  // The text is fixed: it says 3 sec although the delay here is 1 ms.
  EXPECT_THAT(Log(), HasSubstr("[reboot], Rebooting system after 3 sec...."));
}

TEST_F(CommandsTest, DeleteRemovesTheCloudFilesAndEndsTheAgent) {
  const SimDevice& dev = Dev();
  // A mix of files that Delete must remove and neighbours that it must leave alone, each holding a
  // single character.
  for (const char* f : {"/etc/orvel/orvel-vrk-agent/settings.yaml", "/etc/orvel/orvel-vrk-agent/user.yaml",
                        "/etc/orvel/orvel-vrk-agent/cert.pem", "/etc/orvel/orvel-vrk-agent/private/credentials.enc",
                        "/etc/orvel/orvel-vrk-agent/private/key", "/etc/remoteagent/certs/enroll.crt",
                        "/etc/remoteagent/remote/x.json"})
    dev.WriteFile(f, "x");
  SshActive("active");  // orvel-vrk-agent.service enabled
  opts_.shutdown_delay = 1ms;
  Register();
  auto out = Run(kDeleteCommand, true);
  EXPECT_EQ(out.Code, 200);
  EXPECT_EQ(out.Status, "completed");
  EXPECT_EQ(out.Value, Value(true));
  EXPECT_EQ(out.TaskID, "task-1");

  // /etc/remoteagent/remote is not in the handler's own list of removals; its absence shows that
  // the SDK's Delete was called too.
  for (const char* gone :
       {"/etc/orvel/orvel-vrk-agent/user.yaml", "/etc/orvel/orvel-vrk-agent/cert.pem",
        "/etc/orvel/orvel-vrk-agent/private/credentials.enc", "/etc/remoteagent/certs", "/etc/remoteagent/remote"})
    EXPECT_FALSE(fs::exists(dev.Path(gone))) << gone;
  // The settings and the private key share directories with removed files, so this catches a
  // removal that is too wide.
  for (const char* kept : {"/etc/orvel/orvel-vrk-agent/settings.yaml", "/etc/orvel/orvel-vrk-agent/private/key"})
    EXPECT_TRUE(fs::exists(dev.Path(kept))) << kept;
  EXPECT_THAT(dev.Calls("systemctl"), ElementsAre("systemctl disable orvel-vrk-agent"));
  auto units = nlohmann::json::parse(dev.ReadFile("/platform/systemctl/units.json"));
  EXPECT_EQ(units["orvel-vrk-agent.service"]["enabled"], "disabled");
  // Still active: the unit is disabled for the next boot and not stopped, which would end the
  // agent before its answer.
  EXPECT_EQ(units["orvel-vrk-agent.service"]["active"], "active");
  // The shutdown comes from a background thread after the answer, so it has to be awaited.
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return shutdowns_ == 1; }, 20s));
  orvel::testutil::ExpectInOrder(
      Log(), {"Node Control/Delete", "Terminating program after 5 seconds...", "Terminating program now"});
  // Every failure text of Delete contains "failed", so this one check covers all its steps.
  EXPECT_THAT(Log(), Not(HasSubstr("failed")));
}

TEST_F(CommandsTest, DeleteAnswersSuccessWhatEverFails) {
  // Nothing to remove, no such unit: the answer is the same, the shutdown goes
  // to the process's channel.
  const SimDevice& dev = Dev();
  // With no units known, "systemctl disable" exits with 1.
  dev.WriteFile("/platform/systemctl/units.json", "{}");
  opts_.shutdown_delay = 1ms;
  // Without a callback the handler sends on the process-wide channel instead.
  opts_.shutdown = nullptr;
  // The channel is shared by all tests of the process; a value left by an earlier one would
  // satisfy the wait below too soon.
  while (signals::ShutdownSignal().TryReceive()) {
  }
  Register();
  auto out = Run(kDeleteCommand, false);
  EXPECT_EQ(out.Code, 200);
  EXPECT_EQ(out.Status, "completed");
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return signals::ShutdownSignal().TryReceive(); }, 20s));
  EXPECT_THAT(Log(), HasSubstr("failed to disable orvel-vrk-agent service: exit "
                               "status 1"));
  // Files that were never there count as removed and log nothing.
  EXPECT_THAT(Log(), Not(HasSubstr("failed to remove")));
}

// A gzip-compressed tar archive holding `files` (name, content; "run" made
// executable), served as `name`.
void ServeArchive(const Peer& peer, const orvel::testutil::ScratchDir& dir, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string src = dir / ("archive-" + name);
  // tar records the mode, so "run" is still executable after unpacking, as the wrapper's "./run"
  // requires.
  for (const auto& [f, content] : files) orvel::testutil::WriteFile(src + "/" + f, content, f == "run" ? 0755 : 0644);
  // With -C and "." the entries are relative to the source directory, so "run" ends up directly in
  // the directory that the wrapper enters.
  auto tar = Process::Start({.argv = {"tar", "-czf", peer.Served(name), "-C", src, "."}});
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(tar);
  ASSERT_TRUE(tar->Wait().Err()) << tar->out();
}

// Takes one archive through the three states in which a task can end. The log text becomes the
// status each time, and only the code tells success from failure.
TEST_F(CommandsTest, RunScriptFollowsTheDaemonsTaskToItsEnd) {
  Peer peer(scratch_);
  ServeArchive(peer, scratch_, "job.tgz", {{"run", "#!/bin/sh\necho hi\n"}});
  const std::string data = R"({"url":")" + peer.Url("job.tgz") + R"(","executionTimeout":60})";
  struct Case {
    const char* state;
    int code;
  };
  for (const Case& c : {Case{"completed", 200}, Case{"failed", 500}, Case{"terminated", 500}}) {
    SCOPED_TRACE(c.state);
    // Gives each case an empty queue and an empty request list, so the exact list of targets below
    // holds for every round.
    Restart();
    // The first answer is for the upload, the next two are for the status reads: running makes the
    // handler poll again, and the third ends the loop.
    daemon_->Answer(200, R"({"data":{"id":"d-7","state":"pending"}})");
    daemon_->Answer(200, R"({"data":{"id":"d-7","state":"running"}})");
    daemon_->Answer(
        200, R"({"data":{"id":"d-7","state":")" + std::string(c.state) + R"(","metadata":{"log":"hi\nline 2\n"}}})");
    // The handlers of the first round are used again; registering once more would add a second set
    // to the recorded commands.
    if (agent_.commands().empty()) Register();
    auto out = Run(kRunScriptCommand, true, data, "cloud-task");
    // The cloud's id comes back, not the daemon's d-7, which appears only in the polled addresses.
    EXPECT_EQ(out.TaskID, "cloud-task");
    EXPECT_EQ(out.Code, c.code);
    EXPECT_EQ(out.Status, "hi\nline 2\n");
    EXPECT_EQ(out.Value, Value{});
    EXPECT_TRUE(TempEmpty());
    EXPECT_THAT(Targets(), ElementsAre("POST /api/v1/system/upload-and-execute?mode=file",
                                       "GET /api/v1/system/tasks/d-7", "GET /api/v1/system/tasks/d-7"));
    const std::string upload = daemon_->Requests().at(0).body;
    EXPECT_THAT(upload, HasSubstr("filename=\"install_run_script.sh\""));
    // Stops at the prefix because the characters after it are chosen at random for each run.
    EXPECT_THAT(upload, HasSubstr("pushd '" + temp_ + "/run-script-"));
    EXPECT_THAT(upload, HasSubstr("\n./run\n"));
  }
  // The log file is made once per test and Restart leaves it alone, so it holds the three rounds
  // one after another.
  orvel::testutil::ExpectInOrder(
      Log(), {"Node Control/Run Script, data: " + data, "Script execution completed successfully for task cloud-task",
              "Script execution failed for task cloud-task: hi\nline 2\n",
              "Script execution terminated for task cloud-task: hi\nline 2\n"});
}

// Walks the failures in the order of the flow: decoding, download, upload, status read and time
// limit. Each must answer 500 with its fixed text, log the detail and leave no directory behind.
TEST_F(CommandsTest, RunScriptAndOTAFailures) {
  Peer peer(scratch_);
  ServeArchive(peer, scratch_, "job.tar.gz", {{"run", "#!/bin/sh\n"}});
  orvel::testutil::WriteFile(peer.Served("pkg.deb"), "!<arch>\n");
  const std::string script = R"({"url":")" + peer.Url("job.tar.gz") + R"("})";
  const std::string package = R"({"url":")" + peer.Url("pkg.deb") + R"(","type":"deb"})";
  const std::string kRunning = R"({"data":{"id":"d-1","state":"running"}})";
  const std::string kBroken = R"({"error":{"code":500,"message":"no"}})";
  struct Case {
    const char* name;
    const char* command;
    std::string data;
    // Status and body of the daemon's answers in order; an empty list marks a case that must fail
    // before the daemon is asked.
    std::vector<std::pair<int, std::string>> answers;
    // The short text for the cloud; the field after it is a part of the more detailed log line.
    std::string status;
    std::string log;
  };
  // In the cases refused by the daemon the log shows two prefixes: the first comes from the
  // handler, the second from the API call's own error.
  const Case cases[] = {
      {"script data not JSON", kRunScriptCommand, "{url", {}, "failed to unmarshal data", "failed to unmarshal data: "},
      {"package data of the wrong type",
       kOTACommand,
       R"({"url":5})",
       {},
       "failed to unmarshal data",
       "failed to unmarshal data: json: cannot read a number into field OTAReq.url (a text)"},
      {"script not found",
       kRunScriptCommand,
       R"({"url":")" + peer.Url("missing.tgz") + R"("})",
       {},
       "failed to download script",
       "failed to download script: bad status: 404 Not Found"},
      {"package from an unsupported scheme",
       kOTACommand,
       R"({"url":"ftp://x/pkg.deb"})",
       {},
       "failed to download package",
       "failed to download package: unsupported URL scheme: ftp"},
      {"script upload refused",
       kRunScriptCommand,
       script,
       {{500, kBroken}},
       "failed to run script",
       "failed to run script: failed to run script: "},
      {"package upload refused",
       kOTACommand,
       package,
       {{500, kBroken}},
       "failed to run installation script",
       "failed to run installation script: failed to run script: "},
      {"task status unreadable",
       kOTACommand,
       package,
       {{200, kRunning}, {404, kBroken}},
       "failed to get task status",
       "failed to get task status: failed to get task status: "},
      {"task outlives its time",
       kRunScriptCommand,
       script,
       {{200, kRunning}},
       "task timeout",
       "Script execution timeout for task task-1"},
  };
  // Twenty milliseconds let the last case run out quickly at a poll of 1 ms. The unreadable status
  // is still reached, since the first read follows the upload without a sleep.
  opts_.task_timeout = 20ms;
  Register();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    for (const auto& [status, body] : c.answers) daemon_->Answer(status, body);
    auto out = Run(c.command, true, c.data);
    EXPECT_EQ(out.Code, 500);
    EXPECT_EQ(out.Status, c.status);
    EXPECT_THAT(Log(), HasSubstr(c.log));
    // Holds for the early failures as well: undecodable data returns before a directory is made,
    // and a failed download removes the one it had.
    EXPECT_TRUE(TempEmpty());
    if (c.answers.empty()) {
      EXPECT_THAT(daemon_->Requests(), IsEmpty());
    }
  }
}

TEST_F(CommandsTest, NoTempFolderNoDownload) {
  // The parent directory does not exist, so mkdtemp cannot create anything in it.
  opts_.temp_dir = scratch_ / "missing";
  Register();
  auto out = Run(kOTACommand, true, R"({"url":"http://127.0.0.1:1/p.deb"})");
  EXPECT_EQ(out.Code, 500);
  EXPECT_EQ(out.Status, "failed to create temp folder");
  EXPECT_THAT(Log(), HasSubstr("failed to create temp folder: mkdirtemp " + scratch_ / "missing/ota-package-"));
  // Shows the order of steps: the directory comes first, and without one the address is not tried
  // at all.
  EXPECT_THAT(Log(), Not(HasSubstr("download")));
}

TEST_F(CommandsTest, OTAUploadsThePackageInstaller) {
  Peer peer(scratch_);
  orvel::testutil::WriteFile(peer.Served("tool_1.0_arm64.deb"), "!<arch>\n");
  // Two answers are enough: one for the upload and one status read that already finds the task
  // completed.
  daemon_->Answer(200, R"({"data":{"id":"d-2","state":"pending"}})");
  daemon_->Answer(200, R"({"data":{"id":"d-2","state":"completed"}})");
  Register();
  // The query "?sig=1" belongs to the address and not to the file: the name checked below ends in
  // .deb.
  auto out = Run(kOTACommand, true, R"({"url":")" + peer.Url("tool_1.0_arm64.deb?sig=1") + R"(","type":"deb"})");
  EXPECT_EQ(out.Code, 200);
  EXPECT_EQ(out.Status, "");  // no "log" entry
  const std::string upload = daemon_->Requests().at(0).body;
  EXPECT_THAT(upload, HasSubstr("filename=\"install_package.sh\""));
  EXPECT_THAT(upload, HasSubstr("echo 'Package: tool_1.0_arm64.deb'\n"));
  // The path is checked in two pieces, here and in the next line, because the random part of the
  // directory lies between them.
  EXPECT_THAT(upload, HasSubstr("dpkg -i '" + temp_ + "/ota-package-"));
  EXPECT_THAT(upload, HasSubstr("/tool_1.0_arm64.deb'\n"));
  EXPECT_TRUE(TempEmpty());
}

// The wrappers as the daemon runs them: with bash, in the directory given.
TEST(Wrappers, RunTheArchivesProgramAndInstallThePackage) {
  orvel::testutil::ScratchDir dir("orvel-wrap");
  // Writes the script to a file, runs it with `dir` as the working directory and returns its exit
  // status, or -1 when bash cannot be started.
  auto bash = [&](const std::string& script, std::string* out) {
    orvel::testutil::WriteFile(dir / "w.sh", script, 0755);
    auto p = Process::Start({.argv = {"bash", dir / "w.sh"}, .dir = dir.path()});
    if (!p) return -1;
    int code = p->Wait().exit_code;
    *out = p->out();
    return code;
  };
  // The unpacked directory's name is quoted: blanks and quotes stay in it.
  const std::string unpacked = dir / "it's here";
  orvel::testutil::WriteFile(unpacked + "/run", "#!/bin/sh\necho \"in $PWD\"\nexit 3\n", 0755);
  std::string out;
  // The program's status 3 comes through the wrapper, since "set -e" ends it right there.
  EXPECT_EQ(bash(RunScriptWrapper(unpacked), &out), 3);
  // Neither pushd nor popd adds a line, as both write to /dev/null; $PWD shows that the program
  // runs inside the unpacked directory.
  EXPECT_EQ(out, "Starting script execution...\nin " + unpacked + "\n");
  orvel::testutil::WriteFile(unpacked + "/run", "#!/bin/sh\necho ok\n", 0755);
  EXPECT_EQ(bash(RunScriptWrapper(unpacked), &out), 0);
  EXPECT_EQ(out, "Starting script execution...\nok\n");

  // A package whose name (from the download's address) holds shell syntax is
  // one argument to dpkg and runs nothing.
  orvel::testutil::WriteFile(dir / "bin/dpkg",
                             "#!/bin/sh\nprintf '<%s>' \"$@\"; echo\n"
                             "exit \"$(cat " +
                                 dir / "dpkg-status" + " 2>/dev/null || echo 0)\"\n",
                             0755);
  // The scratch bin directory comes first in PATH, so the recording dpkg is found before a real
  // one, while cat and the other tools are still found behind it.
  orvel::testutil::ScopedEnv path("PATH", (dir / "bin:" + std::string(std::getenv("PATH"))).c_str());
  // Holds both kinds of quotes and both forms of command substitution; the single quote would end
  // a plain single-quoted word.
  const std::string name = "x\"$(touch pwned)`touch pwned`'.deb";
  const std::string pkg = dir / name;
  EXPECT_EQ(bash(InstallPackageWrapper(name, pkg), &out), 0);
  // The replacement dpkg puts each argument in angle brackets, so exactly two pairs show that the
  // whole path arrived as one word.
  EXPECT_EQ(out, "Starting OTA package installation...\nPackage: " + name + "\n<-i><" + pkg +
                     ">\nPackage installation completed successfully\n");
  EXPECT_FALSE(fs::exists("/pwned"));
  // An executed "touch pwned" would have left its file in the working directory, which is `dir`.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  orvel::testutil::WriteFile(dir / "dpkg-status", "2");
  // dpkg's status 2 becomes the script's status, and the completion line after it is not reached.
  EXPECT_EQ(bash(InstallPackageWrapper("p.deb", dir / "p.deb"), &out), 2);
  EXPECT_THAT(out, Not(HasSubstr("completed")));
}

// Uses plain callbacks in place of a manager, to see exactly which names and which interval the
// handler passes on.
TEST_F(CommandsTest, PublishSystemMetricSwitchesLiveTelemetry) {
  struct Started {
    std::vector<std::string> metrics;
    std::chrono::nanoseconds interval;
  };
  std::vector<Started> started;
  int stopped = 0;
  std::optional<Error> start_error;
  opts_.start_telemetry = [&](const std::vector<std::string>& m, std::chrono::nanoseconds i) -> Status {
    // Recorded before a possible refusal, so the list counts calls and not successes.
    started.push_back({m, i});
    if (start_error) return Fail(*start_error);
    return {};
  };
  opts_.stop_telemetry = [&] { stopped++; };
  Register();
  const auto all = config_->GetConfig()->LiveMonitor.AvailableMetrics;
  // Pins the number of names in the default configuration; "all" is compared with this same list
  // below.
  ASSERT_EQ(all.size(), 10u);

  struct Case {
    const char* name;
    Value value;
    std::string data;
    int code;
    std::string status;
    // An empty list differs from nullopt: telemetry is started, but with no names.
    std::optional<std::vector<std::string>> metrics;  // nullopt: not started
    std::chrono::nanoseconds interval = 0s;
  };
  const std::string kStarted = "Telemetry config updated and monitor started successfully";
  const std::string kStopped = "Telemetry monitor stopped successfully";
  // The largest 64-bit number of seconds is cut to 100 years of 365 days, which are 876,000 hours
  // or 3,153,600,000 s. The last two cases fail in decoding, so the start callback is not reached.
  const Case cases[] = {
      {"known names in order, unknown ones skipped", true,
       R"({"metrics":["cpuUsage","bogus","memoryUsage","cpuUsage"],)"
       R"("pollingInterval":15,"sendOutThreshold":{"mode":"time","time":3}})",
       200, kStarted, std::vector<std::string>{"cpuUsage", "memoryUsage", "cpuUsage"}, 15s},
      {"all in the middle takes every name", true, R"({"metrics":["cpuUsage","all","x"],"pollingInterval":0})", 200,
       kStarted, all, 0s},
      {"only unknown names", true, R"({"metrics":["bogus"]})", 200, kStarted, std::vector<std::string>{}, 0s},
      {"interval beyond the clock", true, R"({"metrics":[],"pollingInterval":9223372036854775807})", 200, kStarted,
       std::vector<std::string>{}, std::chrono::hours(24 * 365 * 100)},
      {"data not JSON", true, "metrics", 500, "failed to unmarshal data", std::nullopt},
      {"interval as text", true, R"({"pollingInterval":"10"})", 500, "failed to unmarshal data", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a size of 1 means exactly one start by this request.
    started.clear();
    auto out = Run(kPublishSystemMetricCommand, c.value, c.data);
    EXPECT_EQ(out.Code, c.code);
    EXPECT_EQ(out.Status, c.status);
    EXPECT_EQ(out.Value, Value{});
    if (c.metrics) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].metrics, *c.metrics);
      EXPECT_EQ(started[0].interval, c.interval);
    } else {
      EXPECT_THAT(started, IsEmpty());
    }
  }
  // Switching on does not call stop first; replacing a running monitor is left to the callback's
  // owner.
  EXPECT_EQ(stopped, 0);

  start_error = Error::New("system disk not found");
  auto refused = Run(kPublishSystemMetricCommand, true, R"({"metrics":["all"]})");
  EXPECT_EQ(refused.Code, 500);
  EXPECT_EQ(refused.Status, "failed to start telemetry monitor");
  EXPECT_THAT(Log(), HasSubstr("failed to start telemetry monitor: system "
                               "disk not found"));

  // Off: anything but true, whatever the data.
  for (const Value& v : {Value(false), Value(std::string("true")), Value{}}) {
    // The data is not valid JSON, yet the answer is 200: it is not decoded when switching off.
    auto out = Run(kPublishSystemMetricCommand, v, "not json");
    EXPECT_EQ(out.Code, 200);
    EXPECT_EQ(out.Status, kStopped);
  }
  // One stop for each of the three values, including the text "true", which is not a bool.
  EXPECT_EQ(stopped, 3);
  EXPECT_THAT(Log(), HasSubstr("Node Control/Publish System Metric, enable: "
                               "false, data: not json"));
}

// Empty callbacks are skipped, and the answers are the same as with a manager.
TEST_F(CommandsTest, PublishSystemMetricWithoutAMetricsManager) {
  opts_.start_telemetry = nullptr;
  opts_.stop_telemetry = nullptr;
  Register();
  EXPECT_EQ(Run(kPublishSystemMetricCommand, true, R"({"metrics":["all"]})").Status,
            "Telemetry config updated and monitor started successfully");
  EXPECT_EQ(Run(kPublishSystemMetricCommand, false).Status, "Telemetry monitor stopped successfully");
}

// Live telemetry as the metrics manager starts it: a recorder of what it was
// asked for and of its start and stop.
class RecordedLiveTelemetry final : public metrics::collector::Collector {
 public:
  explicit RecordedLiveTelemetry(std::vector<std::string>& journal) : journal_(journal) {}
  Status Start(const Context&, const metrics::collector::Environment& env) override {
    // Notes the request that arrives with the environment, to show that names and interval pass
    // through the manager unchanged.
    journal_.push_back(
        fmt::format("asked {} {}", fmt::join(env.request.metrics, ","), DurationText(env.request.interval)));
    journal_.push_back("start");
    return {};
  }
  void Stop() override { journal_.push_back("stop"); }

 private:
  // Lives outside the collector: every object that the factory makes writes to the same list, so
  // the order across replacements can be seen.
  std::vector<std::string>& journal_;
};

TEST_F(CommandsTest, PublishSystemMetricDrivesTheMetricsManager) {
  // Loaded before Register because the manager needs it first; Register then keeps this one, and
  // both work on the same configuration.
  config_ = LoadConfig();
  std::vector<std::string> journal;
  metrics::MetricsManager manager(
      agent_, *config_,
      {{metrics::Kind::kTelemetryMonitor, [&] { return std::make_unique<RecordedLiveTelemetry>(journal); }}});
  // Only the two telemetry callbacks change; the options from SetUp are moved in and come back
  // with the result.
  opts_ = WithMetricsManager(manager, std::move(opts_));
  Register();
  const std::string on = R"({"metrics":["cpuUsage","memoryUsage"],"pollingInterval":15})";

  // Before the manager runs, it refuses, and the cloud hears of it.
  auto refused = Run(kPublishSystemMetricCommand, true, on);
  EXPECT_EQ(refused.Code, 500);
  EXPECT_EQ(refused.Status, "failed to start telemetry monitor");
  EXPECT_THAT(Log(), HasSubstr("failed to start telemetry monitor: metrics "
                               "manager not started"));
  // Switching off is accepted even before the manager has started, and no collector is made for
  // it.
  EXPECT_EQ(Run(kPublishSystemMetricCommand, false).Code, 200);
  EXPECT_THAT(journal, IsEmpty());

  ASSERT_TRUE(manager.Start(Context()));
  EXPECT_EQ(Run(kPublishSystemMetricCommand, true, on).Code, 200);
  // A second switch-on replaces the first; off stops it.
  EXPECT_EQ(Run(kPublishSystemMetricCommand, true, R"({"metrics":["cpuUsage"],"pollingInterval":0})").Code, 200);
  EXPECT_EQ(Run(kPublishSystemMetricCommand, false).Code, 200);
  // The first "stop" belongs to the second switch-on, which ends the 15 s collector before the new
  // one starts; the last comes from switching off.
  EXPECT_THAT(journal,
              ElementsAre("asked cpuUsage,memoryUsage 15s", "start", "stop", "asked cpuUsage 0s", "start", "stop"));
  // Off again: nothing runs, nothing to stop.
  EXPECT_EQ(Run(kPublishSystemMetricCommand, false).Code, 200);
  // Still the six entries from above: a repeated switch-off reaches no collector.
  EXPECT_EQ(journal.size(), 6u);
  manager.Stop();
}

}  // namespace
}  // namespace orvel::agent::app
