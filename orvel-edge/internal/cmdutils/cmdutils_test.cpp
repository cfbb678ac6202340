#include "orvel-edge/internal/cmdutils/cmdutils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/testing.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/recovery.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/testutil.h"

namespace fetchtest {

struct Iface {
  std::string name;
  int64_t speed = 0;
};

orvel::Status ReadJson(const nlohmann::json& v, Iface& out) {
  return orvel::JsonRecord(v, "Iface").Field("name", out.name).Field("speed", out.speed).Finish();
}

}  // namespace fetchtest

namespace orvel::edge::cmdutils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kShortGrace{200};

class CmdutilsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : leftovers_) ::kill(pid, SIGKILL);
  }

  // A small sh script in the test's directory; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The pid a script wrote into `file`, once it is there.
  pid_t WaitForPid(const std::string& file) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text.empty() && text.back() == '\n') {
        pid_t pid = std::stoi(text);
        leftovers_.push_back(pid);
        return pid;
      }
    }
    ADD_FAILURE() << "no pid in " << file;
    return -1;
  }

  orvel::testutil::ScratchDir scratch_{"cmdutils_test"};
  std::string dir_ = scratch_.path();
  std::vector<pid_t> leftovers_;  // background children the scripts leave behind
};

// Ended means gone or a zombie waiting for init to reap it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool EndsSoon(pid_t pid) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (Ended(pid)) return true;
  }
  return false;
}

TEST(EffectiveTimeoutTest, ZeroOrLessMeansThirtySeconds) {
  EXPECT_EQ(EffectiveTimeout(0), 30s);
  EXPECT_EQ(EffectiveTimeout(-5), 30s);
  EXPECT_EQ(EffectiveTimeout(1), 1s);
  EXPECT_EQ(EffectiveTimeout(600), 600s);
}

TEST_F(CmdutilsTest, ExitStatusOutputAndOrder) {
  struct Case {
    std::string body;
    std::string output;
    int status;
    std::string error;  // empty: none
  } cases[] = {
      {"printf x; exit 3", "x", 3, "exit status 3"},
      {"echo a; echo b >&2; echo c; echo d >&2", "a\nb\nc\nd\n", 0, ""},
      {"echo out; kill -TERM $$", "out\n", -1, "signal: terminated"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string script = Script("s" + std::to_string(i++), c.body);
    for (const ExecResult& r : {ExecWithTimeout(10, {script}), ExecWithContext(Context(), {script})}) {
      EXPECT_EQ(r.output, c.output) << c.body;
      EXPECT_EQ(r.exit_status, c.status) << c.body;
      EXPECT_EQ(r.error ? r.error->message() : "", c.error) << c.body;
    }
  }
}

TEST_F(CmdutilsTest, MissingProgramFailsToStart) {
  ExecResult r = ExecWithTimeout(5, {"orvel-no-such-tool", "--json"});
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exit_status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exec: \"orvel-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(ExecWithContext(Context(), {"/nonexistent/tool"}).error->message(),
            "fork/exec /nonexistent/tool: no such file or directory");
}

// A hung tool that started a child of its own: the child's pid goes into the file named
// by its first argument before "started" is printed, so "started" in the output tells
// that the child ran before the limit passed.
constexpr std::string_view kHungToolWithChild = "sleep 100 &\necho $! > \"$1\"\necho started\nexec sleep 100";

// At its limit a tool is killed with all it started: the child it left in the
// background does not run on, and a warning names the tool and its limit. (Both runners
// with a limit of their own.) A limit so short on a busy machine that the tool had not
// yet started its child shows nothing of the child: it is tried again, longer.
TEST_F(CmdutilsTest, TimeLimitKillsTheToolWithAllItStartedAndSaysSo) {
  const std::string pidfile = dir_ + "/bg.pid";
  const std::string script = Script("hang", std::string(kHungToolWithChild));
  struct Run {
    std::string output;
    std::optional<Error> error;
  };
  const std::function<Run(int)> runners[] = {
      [&](int seconds) {
        ExecResult r = ExecWithTimeout(seconds, {script, pidfile}, kShortGrace);
        return Run{r.output, r.error};
      },
      [&](int seconds) {
        SplitResult r = ExecOptionsWithTimeout({.argv = {script, pidfile}, .output = Process::Output::kSeparate},
                                               std::chrono::seconds(seconds), kShortGrace);
        return Run{r.out, r.error};
      },
  };
  for (const auto& run : runners) {
    for (int seconds = 1;; seconds *= 2) {
      std::filesystem::remove(pidfile);
      orvel::testutil::CaptureFd log(STDERR_FILENO);
      const Run r = run(seconds);
      const std::string logged = log.Stop();
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), "signal: killed");
      EXPECT_NE(logged.find("<cmd> " + script + " killed after its limit of " + std::to_string(seconds) + "s\n"),
                std::string::npos)
          << logged;
      if (r.output != "started\n" && seconds < 16) continue;
      EXPECT_EQ(r.output, "started\n");
      EXPECT_TRUE(EndsSoon(WaitForPid(pidfile)));  // the child went with the tool
      break;
    }
  }
}

// The shell line of a caller that holds its place keeps a limit too: the shell and the
// pipeline it started are killed. What was printed before is kept.
TEST_F(CmdutilsTest, RunnersOfCallersThatHoldTheirPlaceKillAtTheLimit) {
  const std::string pidfile = dir_ + "/bg.pid";
  const std::string script = Script("hang", "echo started\nsleep 30 &\necho $! > \"$1\"\nexec sleep 30");
  {
    const auto start = Clock::now();
    ExecResult r = RunCmdlineOutSilentWithTimeout(300ms, ShellQuote(script) + " " + ShellQuote(pidfile) + " | cat");
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(r.output, "started\n\n");
    EXPECT_EQ(r.exit_status, -1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "signal: killed");
    EXPECT_TRUE(EndsSoon(WaitForPid(pidfile)));  // the whole line was
  }
  // Within the limit they are the runners they always were.
  SplitResult r = ExecOptionsWithTimeout({.argv = {"sh", "-c", "echo a; echo b >&2; exit 3"}}, 10s);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.error ? r.error->message() : "", "exit status 3");
  EXPECT_EQ(RunCmdlineOutSilentWithTimeout(10s, "echo o; echo e >&2").output, "o\n\ne\n");
  // A test's limit holds for every tool, or for the one it names alone.
  EXPECT_EQ(SystemToolLimit(), kSystemToolLimit);
  {
    ScopedSystemToolLimit shorter(50ms);
    EXPECT_EQ(SystemToolLimit(), 50ms);
    EXPECT_EQ(SystemToolLimit("date"), 50ms);
  }
  {
    ScopedSystemToolLimit shorter(50ms, "date");
    EXPECT_EQ(SystemToolLimit("date"), 50ms);
    EXPECT_EQ(SystemToolLimit("systemctl"), kSystemToolLimit);
  }
  EXPECT_EQ(SystemToolLimit("date"), kSystemToolLimit);
}

TEST_F(CmdutilsTest, CancelledContextKillsTheWholeGroup) {
  std::string pidfile = dir_ + "/bg.pid";
  std::string script = Script("worker", "echo working\nsleep 60 &\necho $! > \"$1\"\nwait");
  auto [ctx, cancel] = Context::WithCancel(Context());
  ExecResult r;
  std::jthread runner([&, ctx = ctx] { r = ExecWithContext(ctx, {script, pidfile}); });
  pid_t bg = WaitForPid(pidfile);
  cancel();
  runner.join();
  EXPECT_EQ(r.output, "working\n");
  EXPECT_EQ(r.exit_status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrContextCanceled));
  EXPECT_EQ(r.error->message(), "context canceled");
  EXPECT_TRUE(EndsSoon(bg));
}

TEST_F(CmdutilsTest, ContextDeadlineStopsTheProgram) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 300ms);
  ExecResult r = ExecWithContext(ctx, {"sleep", "30"});
  EXPECT_EQ(r.exit_status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "context deadline exceeded");
}

TEST_F(CmdutilsTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  std::string marker = dir_ + "/ran";
  ExecResult r = ExecWithContext(ctx, {"touch", marker});
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exit_status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrContextCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A program that ends but leaves a background child holding its output does not keep
// any runner waiting past the grace; what it printed is kept.
TEST_F(CmdutilsTest, BackgroundChildHoldingOutputDoesNotHoldTheCall) {
  std::string pidfile = dir_ + "/bg.pid";
  std::string script = Script("daemonize", "sleep 30 &\necho $! > \"$1\"\necho done");
  struct Run {
    const char* name;
    std::function<ExecResult()> run;
    std::string output;
  } runs[] = {
      {"timeout", [&] { return ExecWithTimeout(10, {script, pidfile}, kShortGrace); }, "done\n"},
      {"context", [&] { return ExecWithContext(Context(), {script, pidfile}, kShortGrace); }, "done\n"},
      {"cmdline", [&] { return RunCmdlineOutSilent(ShellQuote(script) + " " + ShellQuote(pidfile), kShortGrace); },
       "done\n\n"},
  };
  for (auto& run : runs) {
    std::filesystem::remove(pidfile);
    auto start = Clock::now();
    ExecResult r = run.run();
    EXPECT_LT(Clock::now() - start, 20s) << run.name;
    EXPECT_EQ(r.output, run.output) << run.name;
    EXPECT_EQ(r.exit_status, 0) << run.name;
    EXPECT_FALSE(r.error) << run.name;
    WaitForPid(pidfile);
  }
}

// The daemon's own descriptors, ignored signals and blocked signals never reach a tool.
TEST_F(CmdutilsTest, ChildStartsClean) {
  int leak = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  struct sigaction ign {}, old_pipe{}, old_int{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGINT, &ign, &old_int);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  ExecResult fds = ExecWithTimeout(10, {"ls", "/proc/self/fd"});
  ExecResult in = ExecWithTimeout(10, {"readlink", "/proc/self/fd/0"});
  ExecResult sigs = ExecWithTimeout(10, {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::close(leak);

  EXPECT_EQ(fds.output, "0\n1\n2\n3\n");  // 3 is ls's own listing of the directory
  EXPECT_EQ(in.output, "/dev/null\n");
  // Signals 32 and 33 are glibc's own; its posix_spawn leaves them ignored.
  uint64_t blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(sigs.output.c_str(), "SigBlk:\t%lx\nSigIgn:\t%lx", &blocked, &ignored), 2) << sigs.output;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << sigs.output;  // SIGINT, SIGPIPE and every other standard signal
}

TEST_F(CmdutilsTest, RunCmdlineOutSilentJoinsOutputAndError) {
  ExecResult r = RunCmdlineOutSilent("true");
  EXPECT_EQ(r.output, "\n");
  EXPECT_FALSE(r.error);

  r = RunCmdlineOutSilent("echo o; echo e >&2; exit 4");
  EXPECT_EQ(r.output, "o\n\ne\n");
  EXPECT_EQ(r.exit_status, 4);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 4");
}

TEST_F(CmdutilsTest, SplitRunnerKeepsStandardErrorApart) {
  std::string script = Script("split", "echo a; echo b >&2; echo c; exit 3");
  SplitResult r = ExecSplitWithContext(Context(), {script});
  EXPECT_EQ(r.out, "a\nc\n");
  EXPECT_EQ(r.err, "b\n");
  EXPECT_EQ(r.exit_status, 3);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 3");

  r = ExecSplitWithContext(Context(), {"orvel-no-such-tool"});
  EXPECT_EQ(r.exit_status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exec: \"orvel-no-such-tool\": executable file not found in $PATH");

  auto [ctx, cancel] = Context::WithTimeout(Context(), 300ms);
  r = ExecSplitWithContext(ctx, {"sleep", "30"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "context deadline exceeded");
}

TEST_F(CmdutilsTest, ContextRunnerInADirectory) {
  std::filesystem::create_directory(dir_ + "/work");
  ExecResult r = ExecWithContextIn(Context(), dir_ + "/work", {"pwd"});
  EXPECT_EQ(r.output, dir_ + "/work\n");
  EXPECT_FALSE(r.error);
  r = ExecWithContextIn(Context(), dir_ + "/missing", {"pwd"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.exit_status, -1);
}

TEST_F(CmdutilsTest, FetchJsonReadsRecordsAndLists) {
  std::string list = Script("list", R"(echo '[{"name":"eth0","Speed":100},null,{"name":"eth1","extra":[1]}]')");
  auto ifaces = FetchJSON<std::vector<fetchtest::Iface>>({list}, 10);
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  ASSERT_EQ(ifaces->size(), 3u);
  EXPECT_EQ((*ifaces)[0].name, "eth0");
  EXPECT_EQ((*ifaces)[0].speed, 100);
  EXPECT_EQ((*ifaces)[1].name, "");
  EXPECT_EQ((*ifaces)[2].name, "eth1");

  std::string null = Script("null", "echo null");
  auto none = FetchJSON<std::vector<fetchtest::Iface>>({null}, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto zero = FetchJSON<fetchtest::Iface>({null}, 10);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->name, "");
  EXPECT_EQ(zero->speed, 0);

  auto names = FetchJSON<std::vector<std::string>>({Script("names", R"(echo '["a","b"]')")}, 10);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(CmdutilsTest, FetchJsonErrors) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"echo hello", "failed to unmarshal JSON: invalid character 'h' looking for beginning of value"},
      // Standard error is part of the output: a warning spoils the document.
      {R"(echo '{"name":"x"}'; echo 'warning: low disk' >&2)",
       "failed to unmarshal JSON: invalid character 'w' after top-level value"},
      {R"(echo '{"name":5}')", "failed to unmarshal JSON: json: cannot read a number into field Iface.name (a text)"},
      {"true", "failed to unmarshal JSON: unexpected end of JSON input"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto r = FetchJSON<fetchtest::Iface>({Script("e" + std::to_string(i++), c.body)}, 10);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Lists and texts read whole.
  auto not_list = FetchJSON<std::vector<fetchtest::Iface>>({Script("obj", R"(echo '{"name":"x"}')")}, 10);
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message(), "failed to unmarshal JSON: json: cannot read an object into a list");
  auto not_text = FetchJSON<std::vector<std::string>>({Script("num", R"(echo '["a",1]')")}, 10);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(), "failed to unmarshal JSON: json: cannot read a number into a text");

  // The command as a list; its output stays out of the message.
  auto failed = FetchJSON<fetchtest::Iface>({"sh", "-c", "echo '{}'; exit 2"}, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to execute command [sh -c echo '{}'; exit 2]: exit status 2");
}

ToolClient Account(int id, ToolRank rank = ToolRank::kOrdinary) {
  return {.key = "account " + std::to_string(id), .rank = rank, .unbounded = false, .stop = {}};
}
ToolClient Administrator() { return Account(0, ToolRank::kPrivileged); }

// Tools that run until the test lets them go: "hold" notes itself in running/ while it
// runs ("<label>.<pid>"), "read" counts its runs in "reads" and prints "state" and the
// file of that name. Threads that run them are the fixture's, let go and joined before
// it ends, on every way out of a test.
class ToolPlacesTest : public CmdutilsTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/running");
    hold_ = Script("hold", "touch \"" + dir_ + "/running/$1.$$\"\n"
                           "while [ ! -e \"" + dir_ + "/release\" ]; do sleep 0.02; done\n"
                           "rm \"" + dir_ + "/running/$1.$$\"\necho held");
    read_ = Script("read", "echo run >>\"" + dir_ + "/reads\"\n"
                           "while [ ! -e \"" + dir_ + "/release-reads\" ]; do sleep 0.02; done\n"
                           "echo \"state $(cat \"" + dir_ + "/state\" 2>/dev/null)\"");
    // Another test's reads are not this one's.
    ForgetSharedRuns();
  }
  void TearDown() override {
    Release();
    Touch("release-reads");
    runs_.clear();
    CmdutilsTest::TearDown();
  }

  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << ""; }
  void Release() { Touch("release"); }
  // Holds running now whose label begins with `label`.
  size_t Running(const std::string& label) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/running")) {
      n += e.path().filename().string().starts_with(label) ? 1 : 0;
    }
    return n;
  }
  size_t Reads() const {
    std::ifstream in(dir_ + "/reads");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // A hold of `who`'s, on a thread of its own; `ran` counts those that ran.
  void HoldAs(const ToolClient& who, const std::string& label, std::atomic<size_t>& ran) {
    runs_.emplace_back([this, who, label, &ran] {
      ToolClientScope scope(who);
      if (ExecWithTimeout(30, {hold_, label}).ok()) ++ran;
    });
  }

  std::string hold_, read_;
  std::vector<std::jthread> runs_;
};

TEST_F(ToolPlacesTest, EachClientTakesItsShareAndChangesAndPrivilegedOnesFindPlacesBesideAnyCrowd) {
  const size_t open_to_all = kToolsAtOnce - kToolsKeptForPrivileged - kToolsKeptForChanges;
  constexpr size_t kCrowd = 9;
  std::atomic<size_t> ran{0};
  // Three accounts, three runs each at once: two of each run at most, and together they
  // fill the places not kept for changes and privileged clients; the rest wait.
  for (int a = 1; a <= 3; ++a) {
    for (int i = 0; i < 3; ++i) HoldAs(Account(a), "a", ran);
  }
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return Running("a") == open_to_all && ToolPlaces().waiting() == kCrowd - open_to_all; }, 10s));
  for (int a = 1; a <= 3; ++a) EXPECT_LE(ToolPlaces().running("account " + std::to_string(a)), kToolsOfOneClient);

  // An operator's change, an administrator, a login and the daemon's own work (no scope)
  // run at once.
  for (const std::optional<ToolClient>& who :
       {std::optional(Account(9, ToolRank::kChange)), std::optional(Administrator()), std::optional(kLoginsClient),
        std::optional<ToolClient>()}) {
    std::optional<ToolClientScope> scope;
    if (who) scope.emplace(*who);
    ExecResult r = ExecWithTimeout(30, {"echo", "quick"});
    EXPECT_TRUE(r.ok()) << (who ? who->key : "daemon");
    EXPECT_EQ(r.output, "quick\n");
  }
  EXPECT_EQ(Running("a"), open_to_all);  // held all along

  // A fourth account's crowd: its share of the line waits, and beyond it a run is
  // refused at once, thrown in a request; a caller that starts its tool itself is told.
  for (size_t i = 0; i < kToolsWaitingOfOneClient; ++i) HoldAs(Account(4), "b", ran);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return ToolPlaces().waiting() == kCrowd - open_to_all + kToolsWaitingOfOneClient; }, 10s));
  {
    ToolClientScope scope(Account(4));
    EXPECT_THROW((void)ExecWithTimeout(30, {"echo", "x"}), ToolsBusy);
    EXPECT_THROW((void)ExecSharedWithTimeout(30, {"echo", "x"}), ToolsBusy);
    EXPECT_FALSE(EnterToolsLine(30s));
  }
  Release();
  runs_.clear();
  EXPECT_EQ(ran.load(), kCrowd + kToolsWaitingOfOneClient);
  EXPECT_EQ(ToolPlaces().running(), 0u);
}

TEST_F(ToolPlacesTest, ARunRefusedForWantOfAPlaceIsAnswered503WithRetryAfter) {
  server::SetAdministratorLookup([](int64_t id) { return id == 1; });
  auto router = std::make_shared<web::Router>();
  router->Use(server::Recovery);
  router->Use(server::PlatformToolsOfClient);
  router->GET("/hold", [this](web::Context& c) {
    c.res.Json(200, {{"data", ExecWithTimeout(30, {hold_, "h"}).output}});
  });
  // As the handlers do: any failure of the tool becomes their own 500.
  router->GET("/read", [](web::Context& c) {
    ExecResult r = ExecWithTimeout(10, {"sh", "-c", "echo read; exit \"$0\"", c.req.Query("status").value_or("0")});
    if (r.error) throw server::HttpError(500, fmt::format("failed to read: {}", *r.error));
    c.res.Json(200, {{"data", r.output}});
  });
  web::testutil::TestServer srv(router);
  // Let go before the server goes, whichever way the test ends.
  struct AtEnd {
    std::function<void()> then;
    ~AtEnd() { then(); }
  } at_end{[this] {
    Release();
    runs_.clear();
    server::SetAdministratorLookup(nullptr);
  }};
  auto as = [](const std::string& path, const std::string& uid) {
    return HttpRequest{.method = "GET", .url = "http://_" + path, .headers = {{"X-Auth-Uid", uid}}, .body = "",
                       .timeout = 60s, .max_body_bytes = 0};
  };

  // Account 7 fills its share of the places and of the line.
  for (size_t i = 0; i < kToolsOfOneClient + kToolsWaitingOfOneClient; ++i) {
    runs_.emplace_back([&] { (void)srv.client().Do(as("/hold", "7")); });
  }
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return ToolPlaces().running("account 7") == kToolsOfOneClient &&
               ToolPlaces().waiting() == kToolsWaitingOfOneClient;
      },
      10s));
  auto refused = srv.client().Do(as("/read", "7"));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "2");
  EXPECT_EQ(refused->body,
            R"({"error":{"code":503,"message":"too many platform tools running at once, try again later"}})");

  // Others are answered meanwhile, a tool's own failure with the handler's message.
  struct Case {
    std::string path, uid;
    int status;
    std::string body;
  } cases[] = {
      {"/read", "8", 200, R"({"data":"read\n"})"},
      {"/read?status=3", "8", 500, R"({"error":{"code":500,"message":"failed to read: exit status 3"}})"},
      {"/read", "1", 200, R"({"data":"read\n"})"},
  };
  for (const Case& c : cases) {
    auto got = srv.client().Do(as(c.path, c.uid));
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path << " " << c.uid;
    EXPECT_EQ(got->body, c.body) << c.path << " " << c.uid;
    EXPECT_EQ(got->Header("Retry-After"), "") << c.path;
  }
}

// A request's tool whose caller takes its place itself (and bounds the run itself) takes
// its place as the runs of ExecWithTimeout do, from the same share: beyond it, a run of either
// kind waits in line for its own wait alone and is then refused, while the runs in place
// go on past that wait.
TEST_F(ToolPlacesTest, ARunWithoutATimeLimitTakesItsPlaceFromTheClientsShare) {
  std::atomic<size_t> ran{0};
  for (size_t i = 0; i < kToolsOfOneClient; ++i) {
    runs_.emplace_back([this, &ran] {
      ToolClientScope scope(Account(1));
      auto place = TakeToolPlace("hold", 30s);
      if (place && ExecWithContext(Context(), {hold_, "c"}).ok()) ++ran;
    });
  }
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return Running("c") == kToolsOfOneClient && ToolPlaces().running("account 1") == kToolsOfOneClient; },
      10s));

  const std::function<void()> beyond_the_share[] = {
      [] { (void)TakeToolPlace("sh", 1s); },
      [] { (void)ExecWithTimeout(1, {"echo", "x"}); },
  };
  for (const auto& run : beyond_the_share) {
    // 0 while it waits, 1 refused, 2 it ran.
    auto outcome = std::make_shared<std::atomic<int>>(0);
    runs_.emplace_back([run, outcome] {
      ToolClientScope scope(Account(1));
      try {
        run();
        *outcome = 2;
      } catch (const ToolsBusy&) {
        *outcome = 1;
      }
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return *outcome != 0; }, 10s)) << "waited past its wait";
    EXPECT_EQ(*outcome, 1);
  }
  EXPECT_EQ(Running("c"), kToolsOfOneClient);

  // Another account, and the daemon's own work, have places meanwhile.
  {
    ToolClientScope scope(Account(2));
    auto place = TakeToolPlace("echo", 1s);
    ASSERT_TRUE(place);
    EXPECT_EQ(ToolPlaces().running("account 2"), 1u);
  }
  EXPECT_TRUE(TakeToolPlace("echo", 1s));
  Release();
  runs_.clear();
  EXPECT_EQ(ran.load(), kToolsOfOneClient);
  EXPECT_EQ(ToolPlaces().running(), 0u);
}

TEST_F(ToolPlacesTest, ReadsShareARunUnderWayAndAResultASecondOld) {
  constexpr int kCallers = 6;
  std::vector<ExecResult> got(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    runs_.emplace_back([&, i] {
      ToolClientScope scope(Account(i));
      got[static_cast<size_t>(i)] = ExecSharedWithTimeout(10, {read_});
    });
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return Reads() == 1; }, 10s));
  Touch("release-reads");
  runs_.clear();
  for (const ExecResult& r : got) EXPECT_EQ(r.output, "state \n");
  EXPECT_EQ(Reads(), 1u);

  // Just after, the state changed behind the runner's back: the result of a moment ago.
  orvel::testutil::WriteFile(dir_ + "/state", "new");
  EXPECT_EQ(ExecSharedWithTimeout(10, {read_}).output, "state \n");
  EXPECT_EQ(Reads(), 1u);
  // Told of the change: the next caller runs afresh.
  ForgetSharedRuns();
  EXPECT_EQ(ExecSharedWithTimeout(10, {read_}).output, "state new\n");
  EXPECT_EQ(Reads(), 2u);
  // Untold, within about a second.
  orvel::testutil::WriteFile(dir_ + "/state", "newer");
  EXPECT_TRUE(testutil::WaitFor([&] { return ExecSharedWithTimeout(10, {read_}).output == "state newer\n"; }, 10s));
  EXPECT_EQ(Reads(), 3u);
}

TEST_F(ToolPlacesTest, AReadWaitsBehindNoOtherClientsTurnAndNoRunFromBeforeAChange) {
  // Account 1 holds its share: its read waits in line for a place of its own.
  std::atomic<size_t> ran{0};
  for (size_t i = 0; i < kToolsOfOneClient; ++i) HoldAs(Account(1), "a", ran);
  ASSERT_TRUE(testutil::WaitFor([&] { return Running("a") == kToolsOfOneClient; }, 10s));
  std::atomic<bool> first_read{false};
  runs_.emplace_back([&] {
    ToolClientScope scope(Account(1));
    first_read = ExecSharedWithTimeout(10, {read_}).ok();
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return ToolPlaces().waiting() == 1; }, 10s));
  // The same read of an administrator runs meanwhile, not behind it.
  Touch("release-reads");
  {
    ToolClientScope scope(Administrator());
    EXPECT_TRUE(ExecSharedWithTimeout(10, {read_}).ok());
  }
  EXPECT_EQ(Reads(), 1u);
  EXPECT_FALSE(first_read);
  Release();
  ASSERT_TRUE(testutil::WaitFor([&] { return first_read.load(); }, 10s));

  // A run that began before a change gives its result to nobody who came after it.
  std::filesystem::remove(dir_ + "/release-reads");
  ForgetSharedRuns();
  const size_t before = Reads();
  std::vector<std::string> got(2);
  runs_.emplace_back([&] { got[0] = ExecSharedWithTimeout(10, {read_}).output; });
  ASSERT_TRUE(testutil::WaitFor([&] { return Reads() == before + 1; }, 10s));
  orvel::testutil::WriteFile(dir_ + "/state", "changed");
  ForgetSharedRuns();
  runs_.emplace_back([&] { got[1] = ExecSharedWithTimeout(10, {read_}).output; });
  EXPECT_TRUE(testutil::WaitFor([&] { return Reads() == before + 2; }, 10s));
  Touch("release-reads");
  runs_.clear();
  EXPECT_EQ(got[1], "state changed\n");
}

}  // namespace
}  // namespace orvel::edge::cmdutils
