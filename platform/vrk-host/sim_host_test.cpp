// orvel-sim-host as a process against a real mosquitto broker with TLS, with a node played
// by the test: the watch prints what the group carries and leaves the host's state, a
// command and a write reach the node as the cloud sends them, bad arguments end 2, a
// refused connection ends 1 at once, and a stop signal ends the program at any time.
#include "platform/vrk-host/sim_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/tcp_server.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/vrk-host/testing_host.h"

namespace orvel::platform::vrkhost {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SimHostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  std::vector<std::string> Argv(std::vector<std::string> tail) const { return ArgvTo(broker_.address(), std::move(tail)); }
  std::vector<std::string> ArgvTo(const std::string& broker, std::vector<std::string> tail) const {
    std::vector<std::string> argv = {std::string(std::getenv("ORVEL_BUILD_DIR")) + "/bin/platform/orvel-sim-host",
                                     "--broker",
                                     broker,
                                     "--ca",
                                     broker_.pki().ca_cert,
                                     "--cert",
                                     broker_.pki().client_cert,
                                     "--key",
                                     broker_.pki().client_key,
                                     "--group",
                                     "G1"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  }
  Process Start(std::vector<std::string> tail) { return StartTo(broker_.address(), std::move(tail)); }
  Process StartTo(const std::string& broker, std::vector<std::string> tail) {
    auto p = Process::Start({.argv = ArgvTo(broker, std::move(tail)), .output = Process::Output::kSeparate});
    EXPECT_TRUE(p) << p.error().message();
    return std::move(p.value());
  }

  orvel::testutil::ScratchDir dir_{"sim-host"};
  testutil::MosquittoBroker broker_{{.dir = dir_.path()}};
};

TEST_F(SimHostProgramTest, WatchCommandAndWriteAsTheCloudSendsThem) {
  // The node: sees the group's commands and the host's state.
  HostApplication node(broker_, "G1", {"spBv1.0/STATE/#"});
  const std::string state = "spBv1.0/STATE/VRKHostApplication";
  Process watch = Start({"watch"});
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return node.LastMember(state, "online") != ""; }, 30s));
  EXPECT_THAT(node.Raw(state).back(), HasSubstr(R"("online":true)"));

  Process command = Start({"command", "node-1", "Node Control/Rebirth", "--task-id", "t1", "--data", "{}"});
  auto ncmd = node.WaitMetric("spBv1.0/G1/NCMD/node-1", "Node Control/Rebirth", 0, 30s);
  ASSERT_TRUE(ncmd);
  const auto& request = ncmd->metrics(0);
  EXPECT_EQ(request.datatype(), 11u);
  EXPECT_TRUE(request.boolean_value());
  const Answer sent = SimHost::AnswerOf(request);
  EXPECT_EQ(sent.task_id, "t1");
  EXPECT_EQ(sent.data, "{}");
  // The node's answer, as it sends one.
  Payload answer;
  auto* m = answer.add_metrics();
  m->set_name("Node Control/Rebirth");
  m->set_datatype(11);
  m->set_boolean_value(true);
  auto* props = m->mutable_properties();
  for (const char* key : {"code", "status", "taskId", "data"}) props->add_keys(key);
  props->add_values()->set_int_value(200);
  props->mutable_values(0)->set_type(3);
  for (const char* text : {"success", "t1", "{}"}) {
    auto* v = props->add_values();
    v->set_type(12);
    v->set_string_value(text);
  }
  answer.set_seq(4);
  ASSERT_TRUE(node.SimHost::Publish("spBv1.0/G1/NDATA/node-1", answer.SerializeAsString()));
  Process::Exit e = command.Wait({.deadline = Process::Clock::now() + 60s});
  EXPECT_EQ(e.exit_code, 0) << command.err();
  EXPECT_EQ(command.out(), "code 200\ntaskId t1\ndata {}\n");

  // A write that the node does not answer.
  const size_t mark = node.Mark();
  Process write = Start({"write", "node-1", "some/metric", "--type", "Int32", "--value", "-5", "--wait", "1"});
  EXPECT_EQ(write.Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 1);
  EXPECT_THAT(write.err(), HasSubstr("no data message with some/metric within 1 s"));
  auto written = node.WaitMetric("spBv1.0/G1/NCMD/node-1", "some/metric", mark, 30s);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->metrics(0).datatype(), 3u);
  EXPECT_EQ(static_cast<int32_t>(written->metrics(0).int_value()), -5);

  ASSERT_TRUE(watch.Signal(SIGTERM));
  EXPECT_EQ(watch.Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0) << watch.err();
  EXPECT_THAT(watch.out(), HasSubstr("spBv1.0/G1/NCMD/node-1 seq=-\n"
                                     "  \"Node Control/Rebirth\" Boolean true {taskId=\"t1\" data=\"{}\"}\n"));
  EXPECT_THAT(watch.out(), HasSubstr("spBv1.0/G1/NDATA/node-1 seq=4\n  \"Node Control/Rebirth\" Boolean true "
                                     "{code=200 status=\"success\" taskId=\"t1\" data=\"{}\"}\n"));
  EXPECT_THAT(watch.out(), HasSubstr("  \"some/metric\" Int32 -5\n"));
  EXPECT_TRUE(orvel::testutil::WaitFor(
      [&] { return node.Raw(state).back().find(R"("online":false)") != std::string::npos; }, 30s));
}

TEST_F(SimHostProgramTest, BadArgumentsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> tail;
    const char* says;
  };
  for (const Case& c : {
           Case{{}, "A subcommand is required"},
           Case{{"command", "node-1"}, "NAME is required"},
           Case{{"command", "node-1", "X", "--bool", "yes"}, "--bool"},
           Case{{"write", "node-1", "m", "--type", "Int33", "--value", "1"}, "unknown datatype \"Int33\""},
           Case{{"write", "node-1", "m", "--type", "Int8", "--value", "300"}, "is not a valid Int8"},
           Case{{"write", "node-1", "m", "--type", "Boolean", "--value", "yes"}, "is not true or false"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.tail));
    Process p = Start(c.tail);
    EXPECT_EQ(p.Wait({.deadline = Process::Clock::now() + 30s}).exit_code, 2);
    EXPECT_THAT(p.err(), HasSubstr(c.says));
  }
  auto p =
      Process::Start({.argv = {Argv({})[0], "--broker", "nowhere", "--ca", broker_.pki().ca_cert, "--cert",
                               broker_.pki().client_cert, "--key", broker_.pki().client_key, "--group", "G", "watch"},
                      .output = Process::Output::kSeparate});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait({.deadline = Process::Clock::now() + 30s}).exit_code, 2);
  EXPECT_THAT(p->err(), HasSubstr("expected HOST:PORT, got nowhere"));
}

// The processor time `pid` has used so far, from /proc; -1 s when it cannot be read.
std::chrono::duration<double> CpuTime(pid_t pid) {
  const std::string stat = orvel::testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::chrono::seconds(-1);
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long ticks = 0;
  // utime and stime are the 12th and 13th fields after the command's name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

const std::vector<std::vector<std::string>> kEverySubcommand = {
    {"watch"},
    {"command", "node-1", "Node Control/Rebirth"},
    {"write", "node-1", "some/metric", "--type", "Int32", "--value", "1"},
};

// A broker that refuses the connection ends the program at once: it once took the
// refusal for a TLS handshake under way and tried again without a pause, a processor's
// worth, until its 30 s wait for the connection ran out.
TEST_F(SimHostProgramTest, RefusedBrokerEndsWithStatusOneAtOnce) {
  std::string gone;
  ::close(orvel::testutil::LoopbackListener(1, gone));  // a port nobody listens on any more
  for (const auto& tail : kEverySubcommand) {
    SCOPED_TRACE(tail[0]);
    Process p = StartTo(gone, tail);
    Process::Exit e = p.Wait({.deadline = Process::Clock::now() + 60s});
    EXPECT_EQ(e.exit_code, 1) << p.err();
    EXPECT_EQ(p.err(), "orvel-sim-host: cannot connect to " + gone + ": Connection refused\n");
  }
}

// A broker that takes the connection and never answers: the program waits idle, and a
// stop signal ends it there, as the signal's own action would (nothing to end in order
// yet), instead of after its wait for the connection.
TEST_F(SimHostProgramTest, SilentBrokerIsAwaitedIdleAndAStopSignalEndsIt) {
  std::string silent;
  UniqueFd listener(orvel::testutil::LoopbackListener(8, silent));
  ASSERT_TRUE(listener.valid());
  for (const auto& tail : kEverySubcommand) {
    SCOPED_TRACE(tail[0]);
    Process p = StartTo(silent, tail);
    // Its connection has come; its TLS handshake now waits for an answer.
    pollfd pending{.fd = listener.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&pending, 1, 60'000), 1) << p.err();
    UniqueFd held(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(held.valid());
    // A measuring window, not a wait for an event: a client that spins uses it all.
    const auto before = CpuTime(p.pid());
    std::this_thread::sleep_for(1s);
    const auto used = CpuTime(p.pid()) - before;
    EXPECT_LT(used.count(), 0.2) << "processor time used in 1 s of waiting";
    ASSERT_TRUE(p.Signal(SIGTERM));
    Process::Exit e = p.Wait({.deadline = Process::Clock::now() + 60s});
    EXPECT_EQ(e.signal, SIGTERM) << "exit " << e.exit_code << ": " << p.err();
    EXPECT_FALSE(e.deadline_passed);
  }
}

}  // namespace
}  // namespace orvel::platform::vrkhost
