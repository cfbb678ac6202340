// The program as a real process under a temporary root: the shipped orvel-vrk-agent for
// the command tree and the daemon run's early steps, orvel-vrk-agent-scripted (the same
// run with a scripted start-up sequence) for running, stopping and the rerun rules.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/process.h"
#include "common/testing/self_signed.h"
#include "common/testing/testing.h"

extern char** environ;

namespace orvel::agent::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::ExpectInOrder;
using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WaitFor;
using testutil::WriteFile;

constexpr char kHost[] = "vrkServer:\n  host: https://vrk.example.com\n";
constexpr char kGeneral[] = "Error(11): General error\n";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(0);  // the modes below are the ones the program asks for
    WriteFile(root_ / "etc/orvel/orvel-vrk-agent/settings.yaml", kHost);
    WriteFile(root_ / "etc/orvel/orvel-vrk-agent/cert.pem", ca_);
    std::filesystem::create_directories(root_ / "tmp");
  }

  static std::string Shipped() { return std::string(std::getenv("ORVEL_BUILD_DIR")) + "/bin/orvel-vrk-agent"; }
  // The tests' build of the agent: the start-up's waits shortened through the environment.
  static std::string ShortWaits() {
    return std::string(std::getenv("ORVEL_BUILD_DIR")) + "/tests/orvel-vrk-agent-shortwaits";
  }
  static std::string Scripted() {
    return std::string(std::getenv("ORVEL_BUILD_DIR")) + "/tests/orvel-vrk-agent-scripted";
  }

  Process::Options Options(const std::string& program, std::vector<std::string> args,
                           const std::vector<std::string>& env) const {
    std::vector<std::string> e;
    for (char** p = environ; *p != nullptr; ++p) {
      std::string_view kv = *p;
      if (kv.starts_with("ORVEL_ROOT=") || kv.starts_with("TMPDIR=") || kv.starts_with("VRK_LOG_")) continue;
      e.emplace_back(kv);
    }
    e.push_back("ORVEL_ROOT=" + root_.path());
    e.push_back("TMPDIR=" + root_ / "tmp");
    e.push_back("VRK_LOG_PATH=" + LogPath());
    e.insert(e.end(), env.begin(), env.end());
    args.insert(args.begin(), program);
    return {.argv = std::move(args), .output = Process::Output::kSeparate, .env = std::move(e)};
  }

  Ran Run(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    auto p = Process::Start(Options(program, std::move(args), env));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 60s});
    EXPECT_FALSE(e.deadline_passed);
    return {e.exit_code, p->out(), p->err()};
  }

  std::string LogPath() const { return root_ / "log/agent.log"; }
  std::string Log() const { return ReadFile(LogPath()); }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(root_ / rel); }
  mode_t Mode(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // The run's temporary directories left behind.
  int TempDirs() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "tmp")) {
      n += e.path().filename().string().starts_with("orvel-vrk-agent-") ? 1 : 0;
    }
    return n;
  }
  int Runs() const {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find("Starting daemon..."); at != std::string::npos;
         at = log.find("Starting daemon...", at + 1)) {
      ++n;
    }
    return n;
  }
  void MarkBooted() { WriteFile(root_ / "run/orvel-vrk-agent/booted", ""); }

  ScratchDir root_{"vrk-cli"};
  const std::string ca_ = testutil::SelfSignedPem("orvel test cloud ca");
};

TEST_F(AgentCli, VersionAndHelp) {
  Ran r = Run(Shipped(), {"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1.1.0\n");
  EXPECT_EQ(r.err, "");
  // The option, as the other three programs have it.
  for (const char* flag : {"--version", "-v"}) {
    r = Run(Shipped(), {flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(RE2::FullMatch(r.out, R"(orvel-vrk-agent version 1\.1\.0 \(git:[0-9a-z]+\)\n)")) << r.out;
    EXPECT_EQ(r.err, "");
  }

  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"help"}}) {
    r = Run(Shipped(), args);
    EXPECT_EQ(r.code, 0);
    ExpectInOrder(r.out, {"Orvel VRK Agent", "start", "Start the daemon", "import", "status", "version"});
    EXPECT_EQ(r.err, "");
  }
  r = Run(Shipped(), {"help", "import"});
  EXPECT_EQ(r.code, 0);
  ExpectInOrder(r.out, {"Import and encrypt credentials.yaml file", "--file", "Path to credentials.yaml file"});
  r = Run(Shipped(), {"status", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Show the status of the daemon"), std::string::npos) << r.out;
}

TEST_F(AgentCli, StatusReadsOnlyFiles) {
  Ran r = Run(Shipped(), {"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "The daemon is not running\n");
  // Where it looked: an agent run under another root is not this one.
  EXPECT_EQ(r.err, "(no PID file at " + root_ / "run/orvel-vrk-agent/ov-vrk-agent.pid)\n");

  WriteFile(root_ / "run/orvel-vrk-agent/ov-vrk-agent.pid", "999999");  // no such process: not looked at
  r = Run(Shipped(), {"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "init\n");

  WriteFile(root_ / "run/orvel-vrk-agent/state", "connected");
  r = Run(Shipped(), {"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "connected\n");

  std::filesystem::remove(root_ / "run/orvel-vrk-agent/state");
  std::filesystem::create_directories(root_ / "run/orvel-vrk-agent/state");
  r = Run(Shipped(), {"status"});
  EXPECT_EQ(r.code, 11);
  EXPECT_EQ(r.err, "Error: failed to read state file: read " + root_ / "run/orvel-vrk-agent/state" +
                       ": is a directory\n" + kGeneral);

  std::filesystem::remove(root_ / "run/orvel-vrk-agent/ov-vrk-agent.pid");
  std::filesystem::create_directories(root_ / "run/orvel-vrk-agent/ov-vrk-agent.pid");
  r = Run(Shipped(), {"status"});
  EXPECT_EQ(r.code, 11);
  EXPECT_EQ(r.err, "Error: failed to read PID file: read " + root_ / "run/orvel-vrk-agent/ov-vrk-agent.pid" +
                       ": is a directory\n" + kGeneral);
}

TEST_F(AgentCli, ImportAndParserErrors) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {Shipped(), {"import"}, 11, "", "Error: required flag(s) \"file\" not set\n" + std::string(kGeneral)},
      {Shipped(),
       {"import", "--file", ""},
       11,
       "",
       "Error: credentials file path is required\n" + std::string(kGeneral)},
      {Shipped(),
       {"import", "-f", "/x/credentials.yaml"},
       11,
       "",
       "Error: credentials file /x/credentials.yaml does not exist\n" + std::string(kGeneral)},
      {Scripted(),
       {"import", "-f", "/x/credentials.yaml"},
       0,
       "Secret file encrypted and saved to: store\nOriginal plaintext file removed: /x/credentials.yaml\n",
       ""},
      {Shipped(), {"launch"}, 11, "", ""},
      {Shipped(), {"status", "--bogus"}, 11, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Ran r = Run(c.program, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else if (c.code != 0) {
      // The parser's own words; its line and the exit line only, no usage.
      EXPECT_TRUE(RE2::FullMatch(r.err, "Error: [^\n]+\nError\\(11\\): General error\n")) << r.err;
    }
  }
}

// The real import, as the operator runs it: the store appears (mode 0600), the plaintext
// goes, and nothing of the account is printed; a bad key leaves the plaintext in place.
TEST_F(AgentCli, ImportEncryptsTheCredentials) {
  const std::string plain = root_ / "home/credentials.yaml";
  const std::string store = root_ / "etc/orvel/orvel-vrk-agent/private/credentials.enc";
  const std::string account = "email: ops@example.com\npassword: s3cr3t-pw\n";
  WriteFile(root_ / "etc/orvel/orvel-vrk-agent/private/credentials.key", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM=\n", 0600);
  WriteFile(plain, account, 0600);
  Ran r = Run(Shipped(), {"import", "-f", plain});
  EXPECT_EQ(r.code, 11);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to encrypt credentials data: failed to create AES cipher: crypto/aes: invalid key "
            "size 20\n" +
                std::string(kGeneral));
  EXPECT_TRUE(Exists("home/credentials.yaml"));
  EXPECT_FALSE(Exists("etc/orvel/orvel-vrk-agent/private/credentials.enc"));

  WriteFile(root_ / "etc/orvel/orvel-vrk-agent/private/credentials.key",
            "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n", 0600);
  r = Run(Shipped(), {"import", "--file", plain});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Secret file encrypted and saved to: " + store + "\nOriginal plaintext file removed: " + plain + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists("home/credentials.yaml"));
  EXPECT_EQ(Mode("etc/orvel/orvel-vrk-agent/private/credentials.enc"), 0600u);
  const std::string sealed = ReadFile(store);
  EXPECT_EQ(sealed.size(), account.size() + 28);
  EXPECT_EQ(sealed.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(Log().find("s3cr3t"), std::string::npos);
}

TEST_F(AgentCli, ConfigurationErrorsLogWhereTheyAre) {
  const std::string dir = root_ / "etc/orvel/orvel-vrk-agent";
  const std::string settings = dir + "/settings.yaml";
  const std::string required =
      "key vrkServer.host: Key: 'Config.VRKServer.Host' Error:Field validation for 'Host' failed on the "
      "'required' tag (set in neither " + settings + " nor " + dir + "/user.yaml)";
  struct Case {
    std::optional<std::string> settings;  // nullopt: no file
    std::vector<std::string> logged;      // after "[error]<daemon> configuration: ", in order
  } cases[] = {
      {std::nullopt, {settings + ": not read: no such file or directory", required}},
      {"vrkServer: [\n", {settings + ": yaml: line "}},
      {"vrkServr:\n  host: vrk.example.com\n", {settings + ": line 1: unknown key vrkServr, ignored", required}},
      {std::string(kHost) + "gps:\n  interval: 30\n",
       {settings + ": line 4: cannot read !!int `30` into a duration (a text such as 1m30s) (key gps.interval)"}},
      {std::string(kHost) + "gps: [1]\n", {settings + ": line 3: cannot read !!seq into an object (key gps)"}},
      {std::string(kHost) + "gps:\n  interval: 1s\n",
       {settings + ": line 4: key gps.interval: Key: 'Config.Gps.Interval' Error:Field validation for 'Interval' "
                   "failed on the 'min' tag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.value_or("(none)"));
    std::filesystem::remove(settings);
    std::filesystem::remove(LogPath());
    if (c.settings) WriteFile(settings, *c.settings);
    Ran r = Run(Shipped(), {"start"});
    EXPECT_EQ(r.code, 12);
    EXPECT_EQ(r.err, "Error(12): Configuration error\n");  // the line stays as it was
    std::vector<std::string> lines = {"[error]<daemon> failed to load configuration: configuration error\n"};
    for (const std::string& l : c.logged) lines.push_back("[error]<daemon> configuration: " + l);
    ExpectInOrder(Log(), lines);
  }
}

TEST_F(AgentCli, StartEarlyFailures) {
  // No server host: the configuration error, printed without the parser's line.
  WriteFile(root_ / "etc/orvel/orvel-vrk-agent/settings.yaml", "gps:\n  enabled: true\n");
  Ran r = Run(Shipped(), {"start"});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.err, "Error(12): Configuration error\n");
  EXPECT_NE(Log().find("[error]<daemon> failed to load configuration: configuration error\n"), std::string::npos)
      << Log();
  EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
  EXPECT_EQ(TempDirs(), 0);

  // TLS verification on and no certificate, or one that cannot be read: a provisioning
  // problem, which ends as a configuration error does (the unit leaves it stopped).
  WriteFile(root_ / "etc/orvel/orvel-vrk-agent/settings.yaml", kHost);
  const std::filesystem::path cert = root_ / "etc/orvel/orvel-vrk-agent/cert.pem";
  std::filesystem::remove(cert);
  r = Run(Shipped(), {"start"});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.err, "Error(12): Configuration error\n");
  EXPECT_NE(Log().find("[error]<daemon> failed to open certificate: open " + cert.string() +
                       ": no such file or directory\n"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
  std::filesystem::create_directory(cert);
  r = Run(Shipped(), {"start"});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.err, "Error(12): Configuration error\n");
  EXPECT_NE(Log().find("[error]<daemon> failed to open certificate: "), std::string::npos) << Log();
  std::filesystem::remove(cert);

  // A file from which the TLS clients would read no certificate, or fewer than it holds,
  // is named at start and ends the run as a configuration error; one whose every block is
  // a certificate goes on to the preflight (whose ping gives up here: no daemon).
  const std::string other = testutil::SelfSignedPem("another ca");
  const std::string body = ca_.substr(ca_.find('\n') + 1, ca_.rfind("-----END") - ca_.find('\n') - 1);
  struct CertCase {
    const char* name;
    std::string pem;
    std::string logged;  // after "failed to load certificate: <path>: "; empty: accepted
  } cert_cases[] = {
      {"empty", "", "no PEM certificate in it"},
      {"plain text", "not a certificate\n", "no PEM certificate in it"},
      {"a key only", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
       "no PEM certificate in it"},
      {"no end line", "-----BEGIN CERTIFICATE-----\n" + body, "PEM block 1 is damaged ("},
      {"not base64", "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n", "PEM block 1 is damaged ("},
      {"not DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "PEM block 1 (CERTIFICATE) is not an X.509 certificate"},
      {"a certificate, then a cut one", ca_ + "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 40) + "\n",
       "PEM block 2 is damaged ("},
      {"a certificate, then one cut short inside",
       ca_ + "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n-----END CERTIFICATE-----\n",
       "PEM block 2 (CERTIFICATE) is not an X.509 certificate"},
      {"one certificate", ca_, ""},
      {"a bundle with subject lines and a trailing note",
       "subject=CN = orvel test cloud ca\n" + ca_ + "subject=CN = another ca\n" + other + "(end of bundle)\n", ""},
  };
  MarkBooted();
  for (const CertCase& c : cert_cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    WriteFile(cert, c.pem);
    r = Run(ShortWaits(), {"start"}, {"ORVEL_VRK_AGENT_TEST_WAITS=ping-first=10ms,ping-cap=20ms,ping-limit=200ms"});
    if (c.logged.empty()) {
      EXPECT_EQ(r.code, 11);
      ExpectInOrder(Log(), {"[info]<daemon> Preflight 1/3: check local Orvel Edge service is ready",
                            "[error]<daemon> failed to ping: "});
      EXPECT_EQ(Log().find("failed to load certificate"), std::string::npos) << Log();
    } else {
      EXPECT_EQ(r.code, 12);
      EXPECT_EQ(r.err, "Error(12): Configuration error\n");
      EXPECT_NE(Log().find("[error]<daemon> failed to load certificate: " + cert.string() + ": " + c.logged),
                std::string::npos)
          << Log();
      EXPECT_EQ(Log().find("Preflight"), std::string::npos) << Log();
    }
    EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
  }
  std::filesystem::remove(cert);

  // Without verification the certificate is not needed; with no daemon on its socket the
  // first preflight step gives up (after 200 ms here).
  WriteFile(root_ / "etc/orvel/orvel-vrk-agent/settings.yaml",
            std::string(kHost) + "security:\n  skipTLSVerify: true\n");
  MarkBooted();
  r = Run(ShortWaits(), {"start"}, {"ORVEL_VRK_AGENT_TEST_WAITS=ping-first=10ms,ping-cap=20ms,ping-limit=200ms"});
  EXPECT_EQ(r.code, 11);
  EXPECT_EQ(r.err, kGeneral);
  ExpectInOrder(Log(), {"[info]<daemon> Starting daemon...",
                        "[info]<daemon> Preflight 1/3: check local Orvel Edge service is ready",
                        "[error]<daemon> failed to ping: "});
  EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
  EXPECT_EQ(TempDirs(), 0);

  // The tests' waits themselves must be well formed; the shipped program never reads them.
  for (const char* bad : {"ping-limit", "pong=1s", "ping-limit=5", "ping-limit=-1s"}) {
    r = Run(ShortWaits(), {"start"}, {std::string("ORVEL_VRK_AGENT_TEST_WAITS=") + bad});
    EXPECT_EQ(r.code, 11) << bad;
    EXPECT_EQ(r.err.rfind("Error: ORVEL_VRK_AGENT_TEST_WAITS: ", 0), 0u) << r.err;
    r = Run(Shipped(), {"status"}, {std::string("ORVEL_VRK_AGENT_TEST_WAITS=") + bad});
    EXPECT_EQ(r.code, 0) << bad << r.err;
    EXPECT_EQ(r.err.find("ORVEL_VRK_AGENT_TEST_WAITS"), std::string::npos) << r.err;
  }
}

TEST_F(AgentCli, SetupFailureIsFatalAndLeavesNoTemporaryDirectory) {
  // The temporary directory is made first; each later failure must take it away again.
  const std::string nobody = "65534";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> prefix;  // what runs the agent
    std::string message;              // after the date and time
  } cases[] = {
      {"runtime directory's parent a file",
       [&] { WriteFile(root_ / "run", "a file where the runtime directory's parent belongs"); }, {},
       "failed to create runtime dir: mkdir " + root_ / "run" + ": not a directory"},
      {"data directory's parent a file",
       [&] { WriteFile(root_ / "var/lib", "a file where the data directory's parent belongs"); }, {},
       "failed to create data dir: mkdir " + root_ / "var/lib" + ": not a directory"},
      // As an ordinary user: the runtime directory's parent is root's.
      {"ordinary user",
       [&] {
         std::filesystem::create_directories(root_ / "run");
         std::filesystem::create_directories(root_ / "log");
         ::chmod(root_.path().c_str(), 0755);
         ::chmod((root_ / "run").c_str(), 0755);
         ::chmod((root_ / "tmp").c_str(), 01777);
         ::chmod((root_ / "log").c_str(), 01777);
       },
       {"setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"},
       "failed to create runtime dir: mkdir " + root_ / "run/orvel-vrk-agent" + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::vector<std::string> argv = c.prefix;
    argv.push_back(Shipped());
    argv.push_back("start");
    const std::string program = argv.front();
    argv.erase(argv.begin());
    Ran r = Run(program, argv);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(RE2::FullMatch(r.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + RE2::QuoteMeta(c.message) + "\n"))
        << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
    for (const char* rel : {"run", "var"}) std::filesystem::remove_all(root_ / rel);
  }
}

TEST_F(AgentCli, RunsUntilSigtermAndCleansUp) {
  auto p = Process::Start(Options(Scripted(), {"start"}, {"BOOT_WAIT_MS=300"}));
  ASSERT_TRUE(p);
  auto started = Process::Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Log().find("Daemon started") != std::string::npos; }, 60s)) << Log();
  // First start after boot: the marker is made, then the wait.
  EXPECT_GE(Process::Clock::now() - started, 300ms);
  EXPECT_EQ(Mode("run/orvel-vrk-agent/booted"), 0666u);
  EXPECT_EQ(ReadFile(root_ / "run/orvel-vrk-agent/ov-vrk-agent.pid"), std::to_string(p->pid()));
  EXPECT_EQ(Mode("run/orvel-vrk-agent/ov-vrk-agent.pid"), 0666u);
  EXPECT_EQ(Mode("run/orvel-vrk-agent"), 0755u);
  EXPECT_EQ(Mode("var/lib/orvel-vrk-agent"), 0755u);
  EXPECT_EQ(TempDirs(), 1);
  EXPECT_NE(Log().find(fmt::format("scripted start-up: ok (certificate {} bytes)", ca_.size())), std::string::npos);

  Ran status = Run(Shipped(), {"status"});
  EXPECT_EQ(status.out, "connected\n");

  ASSERT_TRUE(p->Signal(SIGTERM));
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 60s});
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(p->err(), "");
  ExpectInOrder(Log(), {"[warning]<daemon> Daemon started", "[warning]<daemon> Received system signal",
                        "[warning]<daemon> Daemon stopped", "Stopping agent...", "Agent stopped",
                        "Stopping metrics manager...", "Metrics manager stopped", "state subscriber stopped"});
  EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
  EXPECT_FALSE(Exists("run/orvel-vrk-agent/state"));
  EXPECT_TRUE(Exists("run/orvel-vrk-agent/booted"));
  EXPECT_EQ(TempDirs(), 0);
  EXPECT_EQ(Run(Shipped(), {"status"}).out, "The daemon is not running\n");

  // The second start in the same boot does not wait (a wait would outlast the test).
  Ran again = Run(Scripted(), {"start"}, {"BOOT_WAIT_MS=3600000", "SCRIPT=deleted"});
  EXPECT_EQ(again.code, 0);
}

TEST_F(AgentCli, DeleteCommandStopsTheRun) {
  MarkBooted();
  Ran r = Run(Scripted(), {"start"}, {"AUTO_DELETE=1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ExpectInOrder(Log(), {"Daemon started", "[warning]<daemon> Received shutdown signal from delete command",
                        "Daemon stopped", "Stopping agent...", "Stopping metrics manager..."});
  EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
}

TEST_F(AgentCli, RerunRules) {
  struct Case {
    const char* script;
    int code;
    std::string err;
    int runs;
  } cases[] = {
      {"enroll-again", 23, "Error(23): Enroll again\n", 2},
      {"enroll-again,ok", 0, "", 2},
      {"cert-expired-exact,ok", 0, "", 2},
      {"cert-expired-exact", 11, kGeneral, 2},
      {"cert-expired", 11, kGeneral, 1},  // wrapped: not the SDK's value itself
      {"deleted", 0, "", 1},
      {"enroll-again,deleted", 11, kGeneral, 2},
      {"fail", 11, kGeneral, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(LogPath());
    MarkBooted();
    Ran r = Run(Scripted(), {"start"}, {std::string("SCRIPT=") + c.script, "AUTO_DELETE=1"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Runs(), c.runs) << Log();
    EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
    EXPECT_EQ(TempDirs(), 0);
  }
}

TEST_F(AgentCli, StopWhileStartingEndsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string wait_for;
    bool booted;
    int signal;  // 0: the Delete command's shutdown ends the wait
    std::string stop_line;
  } cases[] = {
      {"during the start-up sequence", {"SCRIPT=wait"}, "scripted start-up waiting", true, SIGINT,
       "Received system signal"},
      {"during the boot wait", {"BOOT_WAIT_MS=3600000"}, "Starting daemon...", false, SIGINT,
       "Received system signal"},
      // The start-up's wait (for "connected") must not outlast a Delete: it ends at once
      // and the run ends as a Delete does, with status 0.
      {"delete during the start-up sequence", {"SCRIPT=wait", "AUTO_DELETE=1"}, "scripted start-up waiting", true, 0,
       "Received shutdown signal from delete command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    std::filesystem::remove(root_ / "run/orvel-vrk-agent/booted");
    if (c.booted) MarkBooted();
    auto p = Process::Start(Options(Scripted(), {"start"}, c.env));
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitFor([&] { return Log().find(c.wait_for) != std::string::npos; }, 60s)) << Log();
    ASSERT_TRUE(WaitFor([&] { return Exists("run/orvel-vrk-agent/booted"); }, 60s));
    if (c.signal != 0) {
      ASSERT_TRUE(p->Signal(c.signal));
    }
    Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 60s});
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(p->err(), "");
    ExpectInOrder(Log(), {c.stop_line, "Daemon stopped"});
    EXPECT_FALSE(Exists("run/orvel-vrk-agent/ov-vrk-agent.pid"));
    EXPECT_EQ(TempDirs(), 0);
  }
}

}  // namespace
}  // namespace orvel::agent::cmd
