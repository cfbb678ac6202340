// `debug listen` as a real process: events injected into the simulated connection
// manager reach its standard output, and a stop signal ends it with "Stop Listening..."
// and the status of its two library calls.
#include "ov-connect-mgmt/listen/listen.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/test_device.h"
#include "platform/libzrb/zrb_sim.h"

extern char** environ;

namespace orvel::ocm {
namespace {

using nlohmann::json;
using util::TestDevice;

// A started program whose standard output is read as it comes. The deadline only keeps
// a broken program from hanging the test run; nothing here measures speed.
class Running {
 public:
  Running(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return output_; }

  // Reads until the output contains `text`; false at the end of the output or after a
  // generous deadline.
  bool ReadUntil(const std::string& text) {
    auto deadline = Deadline();
    while (output_.find(text) == std::string::npos) {
      if (ReadSome(deadline) != kData) return false;
    }
    return true;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads to the end of the output and reaps the program: its exit status, or 128 +
  // the signal that ended it. A program that does not end by the deadline is killed.
  int Wait() {
    auto deadline = Deadline();
    for (;;) {
      int got = ReadSome(deadline);
      if (got == kEnd) break;
      if (got == kTimeout) {
        ::kill(pid_, SIGKILL);
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  enum { kData, kEnd, kTimeout };
  using Clock = std::chrono::steady_clock;
  static Clock::time_point Deadline() { return Clock::now() + std::chrono::seconds(60); }

  int ReadSome(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kTimeout;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) return errno == EINTR ? kData : kEnd;
    if (ready == 0) return kTimeout;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return kEnd;
    output_.append(buf, static_cast<size_t>(n));
    return kData;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

std::string Event(const std::string& iface, const std::string& property, const std::string& value) {
  return "interface_name:" + iface + "\nproperty_name:" + property + "\nproperty_value:" + value + "\n\n";
}

TEST(ListenTest, PrintsInjectedEventsOfItsInterfaceUntilSigterm) {
  TestDevice dev;
  dev.State();
  Running listener(dev.Program(), {"debug", "listen", "Cellular1"});
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(listener.ReadUntil("Start Listen Success:Cellular1\n")) << listener.output();

  ASSERT_EQ(zrbsim_push_property_event("Cellular1", "ModemState", "9"), 0);
  ASSERT_EQ(zrbsim_push_property_event("LAN1", "LinkDetected", "true"), 0);  // not subscribed
  ASSERT_EQ(zrbsim_push_property_event("Cellular1", "APN", ""), 0);
  ASSERT_TRUE(listener.ReadUntil(Event("Cellular1", "APN", ""))) << listener.output();
  // A value that is not UTF-8 is not printed as it came.
  dev.Edit([](json& st) {
    int64_t seq = st["events"]["nextSeq"];
    st["events"]["list"].push_back(
        {{"seq", seq}, {"interface", "Cellular1"}, {"property", "Operator"}, {"value", {{"hex", "ff41"}}}});
    st["events"]["nextSeq"] = seq + 1;
  });
  ASSERT_EQ(zrbsim_push_property_event("Cellular1", "SignalStrength", "3"), 0);
  ASSERT_TRUE(listener.ReadUntil(Event("Cellular1", "SignalStrength", "3"))) << listener.output();

  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
  EXPECT_EQ(listener.output(), "Register Success:Cellular1\nStart Listen Success:Cellular1\n" +
                                   Event("Cellular1", "ModemState", "9") + Event("Cellular1", "APN", "") +
                                   Event("Cellular1", "Operator", "") + Event("Cellular1", "SignalStrength", "3") +
                                   "Stop Listening...\n");
}

struct FailureCase {
  std::string name;
  std::string failing_fn;
  int signal;
  std::string before_stop;
};

class ListenFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ListenFailureTest, KeepsListeningAndEndsWithOneAfterTheSignal) {
  const FailureCase& c = GetParam();
  TestDevice dev;
  dev.Edit([&](json& st) { st["faults"][c.failing_fn] = {{"code", 1}}; });
  Running listener(dev.Program(), {"debug", "listen", "WiFi1"});
  ASSERT_TRUE(listener.ReadUntil(c.before_stop)) << listener.output();
  listener.Signal(c.signal);
  EXPECT_EQ(listener.Wait(), 1);
  EXPECT_EQ(listener.output(), c.before_stop + "Stop Listening...\n");
}

INSTANTIATE_TEST_SUITE_P(
    Listen, ListenFailureTest,
    testing::Values(FailureCase{"SubscriptionFailsSigint", "zrb_subscribe_properties_changed_interface", SIGINT,
                                "Err(Operation failed)\nStart Listen Success:WiFi1\n"},
                    FailureCase{"StartFailsSighup", "zrb_start_listen_subscribe_properties_changed_event", SIGHUP,
                                "Register Success:WiFi1\nErr(Operation failed)\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(ListenTest, PrechecksTheInterfaceBeforeListening) {
  TestDevice dev;
  dev.State();
  dev.ClearCalls();
  TestDevice::Result r = dev.Run({"debug", "listen"});
  EXPECT_EQ(r.out, "Please type in an interface name\nUSAGE:\n    ov-connect-mgmt debug listen [interface]\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(dev.Calls().empty());

  r = dev.Run({"debug", "listen", "Cellular9"});
  EXPECT_EQ(r.out, "Err(No such device)\n");
  EXPECT_EQ(r.status, 1);
  std::vector<json> calls = dev.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["fn"], "zrb_network_get_property");
}

}  // namespace
}  // namespace orvel::ocm
