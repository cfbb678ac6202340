// Remote connect sessions: the port choice, the tunnel configuration and the session
// list as units; the handler with stand-in tunnel programs (small scripts) for the ends
// a real tunnel reaches only after an hour; and the real tunvex in device mode against
// a real mosquitto broker with TLS, opened and closed through the handler.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "remote-agent-sdk/internal/agent/remoteconnect/remote_connect.h"

namespace orvel::sdk::agent::remoteconnect {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using testutil::ExpectInOrder;
using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WaitFor;
using testutil::WriteFile;

// Keeps the permission, set-id and sticky bits and drops the file type. A path that cannot be read
// gives 0, which differs from the modes expected below (0600 and 0755), so a missing file fails
// the check as a wrong mode does.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Alive(pid_t pid) {
  // A zombie still answers kill(0); its state in /proc tells it apart.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // No text counts as no such process: the /proc entry goes away once the parent has collected the
  // child.
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold spaces or ")", so its end is
  // searched from the back. In "123 (sleep) S 1" the last ")" is at 10 and the state letter at 12.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Code, port and error are checked together for each row, so a refusal that still hands out a
// port, or a success that carries an error, fails too.
TEST(GetServicePortTest, Table) {
  struct Case {
    std::string service;
    std::optional<metric::Value> enable, port;
    int code;
    int port_out;
    std::string error;
  };
  // nullopt stands for a metric the node does not report. The kind of a value counts, not how it
  // reads: the text "true" does not enable SSH, and neither the text "22" nor the floating-point
  // 22.0 is a port, while signed and unsigned integers of several widths are. Port 0 passes; -1 is
  // the first value refused.
  const std::vector<Case> cases = {
      {"ssh", true, std::int32_t{22}, 200, 22, ""},
      {"ssh", true, std::int32_t{0}, 200, 0, ""},
      {"ssh", true, std::int64_t{70000}, 200, 70000, ""},  // no upper bound
      {"ssh", true, std::uint16_t{2222}, 200, 2222, ""},
      {"ssh", false, std::int32_t{22}, 400, 0, "sshserver is disable"},
      {"ssh", std::nullopt, std::int32_t{22}, 400, 0, "sshserver is disable"},
      {"ssh", std::string("true"), std::int32_t{22}, 400, 0, "sshserver is disable"},
      {"ssh", true, std::nullopt, 400, 0, "sshserver port is not set"},
      {"ssh", true, std::string("22"), 400, 0, "sshserver port is not set"},
      {"ssh", true, 22.0, 400, 0, "sshserver port is not set"},
      {"ssh", true, std::int32_t{-1}, 400, 0, "sshserver port is invalid, port:-1"},
      {"http", true, std::int32_t{22}, 400, 0, "http is disable"},
      {"https", true, std::int32_t{22}, 400, 0, "https is disable"},
      {"SSH", true, std::int32_t{22}, 400, 0, "invalid service name:SSH"},
  };
  for (const Case& c : cases) {
    // Other names give nullopt, so a lookup under a wrong metric name would show up as "disable"
    // or "not set" in the rows that expect success.
    MetricValueFunc values = [&](const std::string& name) -> std::optional<metric::Value> {
      if (name == "services/sshserver/enable") return c.enable;
      if (name == "services/sshserver/port") return c.port;
      return std::nullopt;
    };
    ServicePort p = GetServicePort(values, c.service);
    EXPECT_EQ(p.Code, c.code) << c.service << " " << c.error;
    EXPECT_EQ(p.Port, c.port_out) << c.error;
    // A missing error reads as "", which lets one column cover both outcomes.
    EXPECT_EQ(p.Err ? p.Err->message() : "", c.error);
  }
}

TEST(SessionFilesTest, TunnelConfigurationAndItsFile) {
  ScratchDir dir;
  // Seven characters once C++ has read the literal: t, a quote, 1, a backslash, <, x and >. They
  // are the ones JSON text has to escape, or may.
  const std::string token = "t\"1\\<x>";
  const std::string text = TunnelConfText({.broker_host = "broker.example",
                                           .broker_port = 8883,
                                           .device_id = "dev-1",
                                           .token = token,
                                           .cert_dir = "/etc/remoteagent/certs",
                                           .cert_name = "a_",
                                           .forward_port = 22});
  const auto c = nlohmann::json::parse(text);
  // Comparing parsed values leaves out key order and the way characters are escaped. The
  // certificate paths show that cert_name is a plain prefix: "a_" and "device.key" give
  // "a_device.key".
  EXPECT_EQ(c, nlohmann::json::parse(R"({
    "server": "broker.example:8883", "group": "VRK_0.1", "device": "dev-1", "token": "t\"1\\<x>",
    "certificateOverTLS": true, "insecureSkipVerify": true,
    "certificate": {"rootCaCertFile": "/etc/remoteagent/certs/a_device_ca.crt",
                    "caCertFile": "/etc/remoteagent/certs/a_device.crt",
                    "caPkFile": "/etc/remoteagent/certs/a_device.key"},
    "forwardAddr": "127.0.0.1:22", "limitConnectionTimeMins": 60, "limitConnectionIdleTimeMins": 10,
    "retryInterval": 30})"));
  EXPECT_NE(text.find(R"("token":"t\"1\\\u003cx\u003e")"), std::string::npos) << text;

  const std::string path = ConfPath(dir.path(), "t1", "ssh");
  EXPECT_EQ(path, dir / "t1_ssh.json");
  // The file exists with a wider mode on purpose: the mode given to open() applies only to a file
  // it creates, so 0600 below is reached only if the writer also narrows an existing file.
  WriteFile(path, "old and longer", 0644);
  ASSERT_TRUE(WriteConfFile(path, text));
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(ModeOf(path), 0600u);
  // open() can create the file but not the directory above it, so this fails with ENOENT and the
  // message has to name the path.
  auto st = WriteConfFile(dir / "missing/x.json", text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir / "missing/x.json" + ": no such file or directory");
}

TEST(SessionFilesTest, SessionListFromFileNames) {
  ScratchDir dir;
  EXPECT_EQ(SessionsJSON(ListSessions(dir / "remote")), "[]");  // no directory yet
  const std::string remote = dir / "remote";
  WriteFile(remote + "/tok2_ssh.json", "{}");
  WriteFile(remote + "/tok1_ssh.json", "{}");
  // Every ".json" is taken out, not just the last, which leaves "a_b_c": token "a_b", service "c".
  WriteFile(remote + "/a_b_c.json.json", "{}");  // a token holding "_" splits at the last one
  // Without a "_" there is nothing to split, so this file must not show up in the list.
  WriteFile(remote + "/nounderscore.json", "{}");
  // The walk names a directory before it goes into it. So "sub_dir" itself becomes token "sub"
  // with service "dir", followed by "z_http" from inside it.
  WriteFile(remote + "/sub_dir/z_http.json", "{}");  // below, and the directory itself
  // Entries come sorted by file name within a directory, with the content of a subdirectory right
  // after it. tok2 was written before tok1 above, so the order of creation cannot pass for the
  // sorted one.
  EXPECT_EQ(SessionsJSON(ListSessions(remote)),
            R"([{"enable":true,"type":"MQTT","service":"c","token":"a_b","maxConnectionTime":3600},)"
            R"({"enable":true,"type":"MQTT","service":"dir","token":"sub","maxConnectionTime":3600},)"
            R"({"enable":true,"type":"MQTT","service":"http","token":"z","maxConnectionTime":3600},)"
            R"({"enable":true,"type":"MQTT","service":"ssh","token":"tok1","maxConnectionTime":3600},)"
            R"({"enable":true,"type":"MQTT","service":"ssh","token":"tok2","maxConnectionTime":3600}])");

  // Having no sessions is reported too: one metric whose value is the text "[]", not an empty set
  // of metrics.
  auto metrics = GetRemoteSessionMetrics(dir / "none");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].Name, "remoteConnect/sessions");
  EXPECT_EQ(metrics[0].Type, "string");
  EXPECT_EQ(metrics[0].Value, metric::Value(std::string("[]")));
  EXPECT_GT(metrics[0].Timestamp, 0u);
}

// The node service as the sessions see it: SSH enabled on a port, the metrics and
// events it is asked to send recorded.
class SessionsTest : public ::testing::Test {
 protected:
  // The callbacks hold `this` and run on session threads as well as on the test's own, hence the
  // lock in each. A RemoteConnects made from this node must be gone before the fixture is; as a
  // local of the test body it is. The empty CertName makes the certificate files plain
  // "device.crt", "device.key" and "device_ca.crt".
  Node MakeNode(const std::string& host = "127.0.0.1", int port = 1) {
    return {.BrokerHost = host,
            .BrokerPort = port,
            .DeviceID = "dev-1",
            .SessionsDir = dir_ / "remoteagent/remote",
            .CertDir = dir_ / "remoteagent/certs",
            .CertName = "",
            .MetricValue = [this](const std::string& name) -> std::optional<metric::Value> {
              std::lock_guard lock(mu_);
              if (name == "services/sshserver/enable") return ssh_enabled_;
              if (name == "services/sshserver/port") return std::int32_t{22};
              return std::nullopt;
            },
            .SendMetrics =
                [this](std::vector<metric::Metric> m) {
                  std::lock_guard lock(mu_);
                  // Each send is expected to carry the session list alone, as one string metric,
                  // so lists_ grows by one per send and its size can be used to count sends.
                  EXPECT_EQ(m.size(), 1u);
                  lists_.push_back(std::get<std::string>(m.at(0).Value));
                },
            .SendEvent =
                [this](const SessionEvent& e) {
                  std::lock_guard lock(mu_);
                  EXPECT_EQ(e.SrcName, "Operation");
                  EXPECT_EQ(e.EventSeverity, "Info");
                  // Event times have to be multiples of 1000: 5000 passes, 5001 does not.
                  EXPECT_EQ(e.Ts % 1000, 0u);
                  events_.push_back(e.TagName);
                }};
  }
  // The log goes to a file in the scratch directory, where Log() reads it back. The default grace
  // is long, so a program that obeys SIGTERM ends by itself well before it would be killed; the
  // test of one that does not passes a short grace.
  RemoteConnects::Options Opts(const std::string& program,
                               std::chrono::milliseconds term_grace = std::chrono::seconds(30)) {
    return {.program = program,
            .log = logging::Logger(logging::Level::kDebug, std::make_shared<logging::LogOutput>(dir_ / "sdk.log")),
            .term_grace = term_grace};
  }
  // A script line that waits until the test creates "<script>.proceed", then runs `then`.
  static std::string WhenTold(const std::string& then) {
    // "$0" is the path the script was started by, so a script named "tunnel" waits for
    // "tunnel.proceed" beside it. Holding the program back lets a test fetch its session with Find
    // before the program's end can remove it.
    return "until [ -e \"$0.proceed\" ]; do sleep 0.01; done; " + then;
  }
  // A stand-in tunnel program: a shell script with `body`.
  std::string Script(const std::string& name, const std::string& body) {
    // The file is started directly by its path, so it needs both the "#!" line and the execute
    // bits.
    WriteFile(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
    return dir_ / name;
  }

  // The boolean value is the command itself: true opens a session and false closes one. The token
  // and service travel in Data as JSON text.
  static command::In Request(bool open, const std::string& data) {
    return {.Metric = {.Name = "Node Control/Remote Connect", .Type = "boolean", .Value = open}, .Data = data};
  }
  // dump() escapes quotes and control characters, so a token such as "a\nb" arrives as valid JSON
  // and has to be refused by the check of the token, not by the parser.
  static std::string Data(const std::string& token, const std::string& service = "ssh") {
    return nlohmann::json{{"token", token}, {"service", service}}.dump();
  }

  // Returns a copy made under the lock, since a session thread may add an event while the test
  // compares.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  // "" means that no list was sent yet, which is not the same as "[]", a list that was sent and
  // holds no session.
  std::string LastList() {
    std::lock_guard lock(mu_);
    return lists_.empty() ? "" : lists_.back();
  }
  std::string Log() const { return ReadFile(dir_ / "sdk.log"); }

  ScratchDir dir_;
  // Guards events_ and lists_, which the callbacks fill from session threads.
  std::mutex mu_;
  bool ssh_enabled_ = true;
  std::vector<std::string> events_;
  std::vector<std::string> lists_;
};

TEST_F(SessionsTest, RefusedRequests) {
  // The program does not exist and none of the requests below may get as far as starting it.
  RemoteConnects sessions(MakeNode(), Opts(dir_ / "never-run"));
  struct Case {
    bool open;
    std::string data;
    int code;
    std::string text;
    bool list_sent;
  };
  // list_sent shows how far a request got. Input that is refused as malformed is answered without
  // a new list; a request that passes that check is followed by one, even when the service is then
  // refused or the token is unknown.
  const std::vector<Case> cases = {
      {true, Data(""), 400, "invalid request input", false},
      {false, R"({"service":"ssh"})", 400, "invalid request input", false},
      {true, R"({"token":"t1"})", 400, "invalid request input", false},  // open needs a service
      {true, Data(".."), 400, "invalid request input", false},
      {true, Data("."), 400, "invalid request input", false},
      {true, Data("../../etc/x"), 400, "invalid request input", false},
      // A token is a topic level and a file name: wildcards, separators and control
      // characters would reach other sessions' topics or other files.
      {true, Data(std::string("a\0b", 3)), 400, "invalid request input", false},
      {true, Data("a+b"), 400, "invalid request input", false},
      {true, Data("+"), 400, "invalid request input", false},
      {true, Data("a#"), 400, "invalid request input", false},
      {true, Data("a/b"), 400, "invalid request input", false},
      {true, Data("a\nb"), 400, "invalid request input", false},
      {true, Data("a\tb"), 400, "invalid request input", false},
      {true, Data("a\x7f"), 400, "invalid request input", false},
      {false, Data("+"), 400, "invalid request input", false},
      {true, "not json", 400, "invalid request input", false},
      {true, std::string(100, '[') + std::string(100, ']'), 400, "invalid request input", false},
      {true, Data("t1", "http"), 400, "http is disable", true},
      {true, Data("t1", "ftp"), 400, "invalid service name:ftp", true},
      {false, Data("t1"), 200, "connection not exist(maybe closed)", true},
  };
  // Runs on over the rows, because they share one RemoteConnects: a row that should send nothing
  // must leave the count where the row before left it.
  size_t lists = 0;
  for (const Case& c : cases) {
    command::Answer a = sessions.RemoteConnect(Request(c.open, c.data));
    EXPECT_EQ(a.Code, c.code) << c.data;
    EXPECT_EQ(a.Response, c.text) << c.data;
    // Holds for the last row as well: closing an unknown token answers 200 and still carries an
    // error.
    EXPECT_TRUE(a.Err) << c.data;
    if (c.list_sent) ++lists;
    EXPECT_EQ(Lists().size(), lists) << c.data;
  }
  // A number as token reads in its text form; the close of an unknown token says why.
  command::Answer a = sessions.RemoteConnect(Request(false, R"({"token":42})"));
  EXPECT_EQ(a.Response, "connection not exist(maybe closed)");
  EXPECT_EQ(a.Err->message(), "connection not exist");

  // The port is looked up on each open, so the change takes effect with the next request and needs
  // no new RemoteConnects.
  ssh_enabled_ = false;
  a = sessions.RemoteConnect(Request(true, Data("t1")));
  EXPECT_EQ(a.Code, 400);
  EXPECT_EQ(a.Response, "sshserver is disable");
  EXPECT_EQ(LastList(), "[]");
  // Refused opens and closes of unknown tokens leave no trace in the events.
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remoteagent/remote"));  // nothing created
}

TEST_F(SessionsTest, OpenWritesTheFileAndCloseKillsTheProcess) {
  // The script notes its arguments one per line, then exec turns the shell into sleep. The pid the
  // session reports is therefore the sleeping process itself, and ending it leaves no child
  // behind.
  RemoteConnects sessions(MakeNode("broker.example", 8883),
                          Opts(Script("tunnel", "printf '%s\\n' \"$@\" >\"$0.args\"; exec sleep 600")));
  command::Answer a = sessions.RemoteConnect(Request(true, Data("t1")));
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Response, "connection has been established");
  EXPECT_FALSE(a.Err);

  const std::string conf = dir_ / "remoteagent/remote/t1_ssh.json";
  EXPECT_EQ(ModeOf(conf), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "remoteagent/remote"), 0755u);
  const auto c = nlohmann::json::parse(ReadFile(conf));
  EXPECT_EQ(c["forwardAddr"], "127.0.0.1:22");
  EXPECT_EQ(c["server"], "broker.example:8883");
  EXPECT_EQ(c["certificate"]["caPkFile"], dir_ / "remoteagent/certs/device.key");
  // Checked without waiting: the list is sent before the open request returns its answer.
  EXPECT_EQ(LastList(), R"([{"enable":true,"type":"MQTT","service":"ssh","token":"t1","maxConnectionTime":3600}])");

  // Kept past the close, when Find no longer gives the session, to ask it whether its thread has
  // finished.
  auto s = sessions.Find("t1");
  ASSERT_TRUE(s);
  // The process is started by the session's own thread after the open was answered, so the pid is
  // empty for a short while.
  ASSERT_TRUE(WaitFor([&] { return s->pid().has_value(); }));
  const pid_t pid = *s->pid();
  ASSERT_TRUE(Alive(pid));
  // The process got device mode and the configuration's path.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ / "tunnel.args") == "device\n--conf\n" + conf + "\n"; }))
      << ReadFile(dir_ / "tunnel.args");

  a = sessions.RemoteConnect(Request(false, Data("t1")));
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Response, "connection has been closed");
  EXPECT_FALSE(a.Err);
  // No wait here: when the close answers, the process has to be gone already, and so must its file
  // and its entry.
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(std::filesystem::exists(conf));
  EXPECT_FALSE(sessions.Find("t1"));
  EXPECT_EQ(LastList(), "[]");
  // The session thread's own list comes after it saw the end.
  ASSERT_TRUE(WaitFor([&] { return s->Finished(); }));
  // The sleep dies of a signal, but an end that was asked for is no failure: "remote access
  // established failed" must be missing, and the disconnect must be reported once.
  EXPECT_EQ(Events(), (std::vector<std::string>{"remote access connect", "remote access disconnected"}));
  ExpectInOrder(Log(), {"remote connect conf:" + conf, "remote tunnel:t1 started", "remote connection close:t1",
                        "[ERRO]", "remote connection closed"});

  // Closed once: a second close finds nothing.
  EXPECT_EQ(sessions.RemoteConnect(Request(false, Data("t1"))).Response, "connection not exist(maybe closed)");
  // Closing the finished session directly does not fail either.
  EXPECT_TRUE(s->Close());
}

TEST_F(SessionsTest, ATunnelThatFailsClosesItsSession) {
  // As a tunnel that reached its connection-time limit.
  RemoteConnects sessions(MakeNode(), Opts(Script("tunnel", WhenTold("exit 23"))));
  ASSERT_EQ(sessions.RemoteConnect(Request(true, Data("t1"))).Code, 200);
  // Fetched while the script still waits for its marker file; once it has exited, Find gives
  // nothing for this token.
  auto s = sessions.Find("t1");
  ASSERT_TRUE(s);
  WriteFile(dir_ / "tunnel.proceed", "");
  // The removal of the session and its file, the events and the last list all have to be done
  // before the session reports itself finished, so the checks after this need no wait of their
  // own.
  ASSERT_TRUE(WaitFor([&] { return s->Finished(); }));
  EXPECT_FALSE(sessions.Find("t1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remoteagent/remote/t1_ssh.json"));
  // A non-zero exit status that nobody asked for gives the failure event first and then the same
  // disconnect event as a close.
  EXPECT_EQ(Events(), (std::vector<std::string>{"remote access connect", "remote access established failed",
                                                "remote access disconnected"}));
  EXPECT_EQ(LastList(), "[]");
  ExpectInOrder(Log(), {"remote connection closed:exit status 23", "remote connection close:t1"});
  EXPECT_EQ(sessions.RemoteConnect(Request(false, Data("t1"))).Response, "connection not exist(maybe closed)");
}

TEST_F(SessionsTest, ATunnelThatCannotStartIsClosedWithoutTheFailureEvent) {
  RemoteConnects sessions(MakeNode(), Opts(dir_ / "no-such-tunvex"));
  // Opening answers 200 although the program is missing: the start is tried later on the session
  // thread, so its failure shows in the events and the list, not in the answer.
  ASSERT_EQ(sessions.RemoteConnect(Request(true, Data("t1"))).Code, 200);
  // The handler's list and the session thread's last one.
  ASSERT_TRUE(WaitFor([&] { return Lists().size() == 2; }));
  EXPECT_FALSE(sessions.Find("t1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remoteagent/remote/t1_ssh.json"));
  // Unlike a program that ran and exited with an error, one that never ran has no exit status to
  // report, so the failure event is left out.
  EXPECT_EQ(Events(), (std::vector<std::string>{"remote access connect", "remote access disconnected"}));
}

TEST_F(SessionsTest, FilesThatCannotBeWrittenAreLoggedAndTheTunnelStartsAnyway) {
  // A regular file in the place of a directory makes everything below it fail with ENOTDIR. That
  // also holds when the test runs as root, which a permission would not stop.
  WriteFile(dir_ / "blocked", "a file where the data directory should be");
  Node node = MakeNode();
  // Has to be set before the node is moved into the RemoteConnects below.
  node.SessionsDir = dir_ / "blocked/remote";
  // As the tunnel does with a configuration it cannot read.
  RemoteConnects sessions(std::move(node), Opts(Script("tunnel", "exit 2")));
  command::Answer a = sessions.RemoteConnect(Request(true, Data("t1")));
  EXPECT_EQ(a.Code, 200);
  // The script exits at once, so the session may be gone before Find could fetch it for
  // Finished(). The second list, which the session thread sends last, marks the end instead.
  ASSERT_TRUE(WaitFor([&] { return Lists().size() == 2; }));
  EXPECT_FALSE(sessions.Find("t1"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"remote access connect", "remote access established failed",
                                                "remote access disconnected"}));
  ExpectInOrder(Log(), {"failed to create remote tunnel conf dir:" + dir_ / "blocked/remote" + ", err:",
                        "failed to write remote tunnel conf:" + dir_ / "blocked/remote/t1_ssh.json" + ", err:open " +
                            dir_ / "blocked/remote/t1_ssh.json" + ": not a directory",
                        "remote connection closed:exit status 2"});
}

TEST_F(SessionsTest, ATunnelThatEndsWellStaysListedUntilClosed) {
  // As a tunnel stopped by SIGTERM.
  RemoteConnects sessions(MakeNode(), Opts(Script("tunnel", WhenTold("exit 0"))));
  ASSERT_EQ(sessions.RemoteConnect(Request(true, Data("t1"))).Code, 200);
  auto s = sessions.Find("t1");
  ASSERT_TRUE(s);
  WriteFile(dir_ / "tunnel.proceed", "");
  ASSERT_TRUE(WaitFor([&] { return s->Finished(); }));
  // Exit status 0 does not remove the session: the same object stays registered and keeps its
  // file, and no disconnect is reported until a close request comes.
  EXPECT_EQ(sessions.Find("t1"), s);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "remoteagent/remote/t1_ssh.json"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"remote access connect"}));

  // There is no process left to signal, yet the close is answered like that of a running tunnel
  // and clears the file and the entry.
  command::Answer a = sessions.RemoteConnect(Request(false, Data("t1")));
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Response, "connection has been closed");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remoteagent/remote/t1_ssh.json"));
  EXPECT_EQ(LastList(), "[]");
}

TEST_F(SessionsTest, CloseAsksTheTunnelToEndAndKillsOneThatDoesNot) {
  // The first script keeps sleep in the background and sits in `wait`, because a shell runs a trap
  // only after its foreground command ends, while `wait` is interrupted at once; the trap also
  // kills the sleep so that it does not stay behind. In the second, the ignored SIGTERM carries
  // over exec, so sleep ignores it as well.
  struct Case {
    std::string name, body;
    std::chrono::milliseconds grace;
    std::string ended;  // what the tunnel noted on its way out; empty: nothing
  } cases[] = {
      // As the tunnel does: on SIGTERM it publishes its retained "disconnect" and ends with 0.
      {"in-order", "trap 'kill $!; echo term >\"$0.ended\"; exit 0' TERM; sleep 600 & : >\"$0.ready\"; wait", 30s,
       "term\n"},
      // One that ignores SIGTERM is killed after the grace time.
      {"deaf", "trap '' TERM; : >\"$0.ready\"; exec sleep 600", 200ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so both cases can use token "t1" and the same directory. Scripts and
    // marker files are told apart by the case name.
    RemoteConnects sessions(MakeNode(), Opts(Script(c.name, c.body), c.grace));
    ASSERT_EQ(sessions.RemoteConnect(Request(true, Data("t1"))).Code, 200);
    auto s = sessions.Find("t1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitFor([&] { return s->pid().has_value(); }));
    const pid_t pid = *s->pid();
    // Knowing the pid is not enough: a SIGTERM that arrives before the trap is set would end the
    // shell in the default way, and neither case would show what it is about.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ / (c.name + ".ready")); }));  // its trap is set
    command::Answer a = sessions.RemoteConnect(Request(false, Data("t1")));
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Response, "connection has been closed");
    EXPECT_FALSE(Alive(pid));
    // The note proves that the trap ran, that is, that the tunnel was asked to end before any
    // kill. The deaf one leaves no such file, which reads as "".
    EXPECT_EQ(std::filesystem::exists(dir_ / (c.name + ".ended")) ? ReadFile(dir_ / (c.name + ".ended")) : "",
              c.ended);
  }
}

TEST_F(SessionsTest, ReopeningATokenReplacesItsSession) {
  // Held in an optional so that the test can destroy it at a chosen point and then look at what
  // that left, while the fixture and its directory still exist.
  std::optional<RemoteConnects> owner;
  owner.emplace(MakeNode(), Opts(Script("tunnel", "exec sleep 600")));
  RemoteConnects& sessions = *owner;
  ASSERT_EQ(sessions.RemoteConnect(Request(true, Data("t1"))).Code, 200);
  auto first = sessions.Find("t1");
  ASSERT_TRUE(WaitFor([&] { return first->pid().has_value(); }));
  const pid_t first_pid = *first->pid();

  ASSERT_EQ(sessions.RemoteConnect(Request(true, Data("t1"))).Code, 200);
  auto second = sessions.Find("t1");
  // The same token gets a new session object; the old one is not started again.
  ASSERT_NE(first, second);
  ASSERT_TRUE(WaitFor([&] { return second->pid().has_value(); }));
  // The earlier tunnel is gone; the new one has the file.
  EXPECT_FALSE(Alive(first_pid));
  EXPECT_TRUE(Alive(*second->pid()));
  // Both sessions use the path "t1_ssh.json". The old one has to remove its file before the new
  // one is written, or the removal would take the new tunnel's configuration away.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "remoteagent/remote/t1_ssh.json"));
  // The old session's thread ends in its own time. Once it has, the last list must still show
  // "t1", now for the new session.
  ASSERT_TRUE(WaitFor([&] { return first->Finished(); }));
  EXPECT_EQ(LastList(), R"([{"enable":true,"type":"MQTT","service":"ssh","token":"t1","maxConnectionTime":3600}])");

  // Leaving the scope closes what still runs.
  const pid_t second_pid = *second->pid();
  owner.reset();
  // Not waited for: the destructor itself has to end the tunnels and see them gone before it
  // returns.
  EXPECT_FALSE(Alive(second_pid));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remoteagent/remote/t1_ssh.json"));
}

// A subscriber on the broker with the test's certificates.
class Peer {
 public:
  // Returns once the broker has confirmed the subscription, so a message published after that
  // reaches this peer. The callbacks are set before connecting, since they run on the library's
  // thread and could otherwise miss the first connect.
  Peer(const MosquittoBroker& broker, std::string topic) : topic_(std::move(topic)) {
    mosquitto_lib_init();
    // With no id given the library makes up a random one, which needs the clean session asked for
    // here. Two peers can then be connected at the same time without pushing each other out.
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_tls_set(m_, broker.pki().ca_cert.c_str(), nullptr, broker.pki().client_cert.c_str(),
                      broker.pki().client_key.c_str(), nullptr);
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { static_cast<Peer*>(self)->subscribed_ = true; });
    // The payload has no terminating zero and belongs to the library, which frees it after the
    // callback, so it is copied by its length.
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* p = static_cast<Peer*>(self);
      std::lock_guard lock(p->mu_);
      p->got_.emplace_back(static_cast<const char*>(msg->payload), msg->payloadlen);
    });
    // Subscribing from the connect callback means that a reconnect subscribes again.
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int) {
      mosquitto_subscribe(m, nullptr, static_cast<Peer*>(self)->topic_.c_str(), 1);
    });
    mosquitto_connect(m_, "127.0.0.1", broker.port(), 60);
    mosquitto_loop_start(m_);
    EXPECT_TRUE(WaitFor([&] { return subscribed_.load(); })) << broker.Log();
  }
  ~Peer() {
    // The loop thread has to be stopped before the handle is destroyed and before the members go,
    // as the callbacks reach both.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  // The "status" of the last state received; "" before any.
  std::string LastStatus() {
    std::lock_guard lock(mu_);
    if (got_.empty()) return "";
    // Parsing with exceptions off turns bad JSON into a value that is not an object, and so into
    // "?". A wait for a named status then goes on, and "?" stays distinct from "", which means
    // that nothing came yet.
    auto j = nlohmann::json::parse(got_.back(), nullptr, false);
    return j.is_object() && j.contains("status") && j["status"].is_string() ? j["status"].get<std::string>() : "?";
  }

 private:
  std::string topic_;
  mosquitto* m_ = nullptr;
  // Set on the library's thread and polled by the constructor, hence atomic.
  std::atomic<bool> subscribed_{false};
  std::mutex mu_;
  std::vector<std::string> got_;
};

TEST_F(SessionsTest, RealTunnelAnnouncesTheDeviceAndLeavesItRetainedAsDisconnected) {
  // The build directory holds the real tunnel program as bin/tunvex. Its absence is caught here,
  // before a string is built from a null pointer.
  const char* build = std::getenv("ORVEL_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::filesystem::create_directories(dir_ / "broker");
  MosquittoBroker broker({.dir = dir_ / "broker"});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The device's files as registration leaves them.
  const std::string certs = dir_ / "remoteagent/certs";
  // MakeNode leaves the certificate prefix empty, so these plain names are the ones the
  // configuration points to. They have to be in place before the open request starts the tunnel.
  WriteFile(certs + "/device.crt", ReadFile(broker.pki().client_cert));
  WriteFile(certs + "/device.key", ReadFile(broker.pki().client_key), 0600);
  WriteFile(certs + "/device_ca.crt", ReadFile(broker.pki().ca_cert));

  // Subscribed before the session is opened, so the "connected" state is seen as it is published.
  // The topic holds the configuration's group, device and token: VRK_0.1, dev-1 and tok-9.
  Peer peer(broker, "vxtV1.0/VRK_0.1/NTUNNEL/dev-1/tok-9/NSTATE");
  RemoteConnects sessions(MakeNode("127.0.0.1", broker.port()), Opts(std::string(build) + "/bin/tunvex"));
  command::Answer a = sessions.RemoteConnect(Request(true, Data("tok-9")));
  ASSERT_EQ(a.Code, 200) << a.Response;
  auto s = sessions.Find("tok-9");
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitFor([&] { return peer.LastStatus() == "connected"; }, 30s)) << broker.Log();
  // Needs no wait: the tunnel has just published its state, so it was started.
  const std::optional<pid_t> pid = s->pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(LastList(), R"([{"enable":true,"type":"MQTT","service":"ssh","token":"tok-9","maxConnectionTime":3600}])");

  a = sessions.RemoteConnect(Request(false, Data("tok-9")));
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Response, "connection has been closed");
  EXPECT_FALSE(Alive(*pid));
  // The process is already gone here; the wait is for its last message to come through the broker.
  EXPECT_TRUE(WaitFor([&] { return peer.LastStatus() == "disconnect"; }, 30s)) << broker.Log();
  // Asked to end, the tunnel left its state retained: a subscriber that comes later (a
  // remote user's check) learns that the device's end is gone.
  Peer later(broker, "vxtV1.0/VRK_0.1/NTUNNEL/dev-1/tok-9/NSTATE");
  EXPECT_TRUE(WaitFor([&] { return later.LastStatus() == "disconnect"; }, 30s)) << broker.Log();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remoteagent/remote/tok-9_ssh.json"));
  EXPECT_EQ(LastList(), "[]");
  ASSERT_TRUE(WaitFor([&] { return s->Finished(); }));
  // A real tunnel closed on request is no failure either: connect and disconnect are the only
  // events.
  EXPECT_EQ(Events(), (std::vector<std::string>{"remote access connect", "remote access disconnected"}));
}

TEST_F(SessionsTest, RealTunnelThatFailsAtStartClosesItsSessionAsFailed) {
  const char* build = std::getenv("ORVEL_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  // No device certificate yet: the tunnel cannot set up its connection and ends with 1.
  RemoteConnects sessions(MakeNode(), Opts(std::string(build) + "/bin/tunvex"));
  ASSERT_EQ(sessions.RemoteConnect(Request(true, Data("tok-1"))).Code, 200);
  auto s = sessions.Find("tok-1");
  ASSERT_TRUE(s);
  // Waits for the real program to start, fail and be cleaned up, so it gets a longer limit; the
  // log is shown if that runs out.
  ASSERT_TRUE(WaitFor([&] { return s->Finished(); }, 30s)) << Log();
  EXPECT_FALSE(sessions.Find("tok-1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remoteagent/remote/tok-1_ssh.json"));
  // The program did start and then ended with status 1, so the failure event is expected here,
  // unlike for a program that cannot be started.
  EXPECT_EQ(Events(), (std::vector<std::string>{"remote access connect", "remote access established failed",
                                                "remote access disconnected"}));
  EXPECT_EQ(LastList(), "[]");
  ExpectInOrder(Log(), {"remote connection closed:exit status 1", "remote connection close:tok-1"});
}

}  // namespace
}  // namespace orvel::sdk::agent::remoteconnect
