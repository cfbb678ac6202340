// The event manager on a simulated device: the reboot check through the "last" stand-in,
// login events through the "journalctl" stand-in fed by a FIFO, and the monitor threads
// started and stopped together.
#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "platform/testing/sim_device.h"

namespace orvel::agent::event {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Bounds only a failing test: the stand-ins are shell scripts on a loaded machine.
constexpr auto kLimit = 60s;
constexpr char kMarker[] = "/run/orvel-vrk-agent/check-last-reboot-failure";

// The children of this process that have ended and are not reaped, from /proc.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, so read after its last ')'.
    const std::string stat = testutil::ReadFile(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dev_.Path("/run/orvel-vrk-agent"));
    std::filesystem::create_directories(dev_.Path("/var/lib/orvel-vrk-agent"));
    log_path_ = dev_.Path("/agent.log");
    ::setenv("VRK_LOG_PATH", log_path_.c_str(), 1);
    log::Setup();
    // Monitors that find nothing to report unless a test says otherwise.
    daemon_.GetDeviceInfo = [this] {
      edge_model::DeviceInfoResp info;
      info.ProductSeries = series_;
      return info;
    };
    daemon_.GetDisksInfo = [] { return edge_model::DisksInfoResp{}; };
    daemon_.GetPartitions = [] { return edge_model::PartitionsResp{}; };
    daemon_.GetCellularInfoResp = [] { return edge_model::CellularsInfoResp{}; };
  }

  std::unique_ptr<EventManager> Manager() {
    auto m = std::make_unique<EventManager>(EventManager::Options{.daemon = daemon_});
    m->Bind(Env());
    return m;
  }
  metrics::collector::Environment Env() {
    return {.sink = sink_, .config = config_, .network = network_, .log = log::Entry("event")};
  }
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.Events()) out.push_back(std::get<std::string>(e.Value));
    return out;
  }
  std::string Log() const { return testutil::ReadFile(log_path_); }
  bool MarkerWritten() const { return std::filesystem::exists(dev_.Path(kMarker)); }

  platform::testutil::SimDevice dev_;
  std::string log_path_;
  std::string series_;
  Daemon daemon_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  const metrics::properties::NetworkData network_;
  helper::RecordingSink sink_;
};

// Reboot check.

constexpr char kUnexpected[] =
    "The system detected an unexpected reboot, possibly due to power failure or system crash";
constexpr char kBoot[] = "reboot   system boot  6.1.0-krt3       Tue Mar  5 09:00   still running\n";
constexpr char kShutdown[] = "shutdown system down  6.1.0-krt3       Tue Mar  5 08:58 - 09:00  (00:01)\n";
constexpr char kRunlevel[] = "runlevel (to lvl 5)   6.1.0-krt3       Tue Mar  5 09:00   still running\n";
constexpr char kLogin[] = "root     pts/0        10.0.0.7         Mon Mar  4 10:00 - 11:00  (01:00)\n";
constexpr char kEnd[] = "\nwtmp begins Mon Mar  4 09:00:00 2024\n";

TEST_F(EventManagerTest, RebootCheckByTheLastRecords) {
  struct Case {
    const char* name;
    std::string wtmp;
    bool event;
  };
  const std::vector<Case> cases = {
      {"only the current boot", std::string(kBoot) + kLogin + kEnd, true},
      {"proper shutdown before, run levels skipped", std::string(kRunlevel) + kBoot + kRunlevel + kShutdown + kEnd,
       false},
      {"crash between two boots", std::string(kBoot) + kLogin + kBoot + kShutdown + kEnd, true},
      {"newest record a shutdown", std::string(kShutdown) + kBoot + kEnd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dev_.Path(kMarker));
    dev_.WriteFile("/platform/last/wtmp", c.wtmp);
    const size_t before = sink_.Events().size();
    Manager()->reportLastRebootFailure();
    ASSERT_EQ(sink_.Events().size(), before + (c.event ? 1 : 0));
    if (c.event) {
      const auto e = sink_.Events().back();
      EXPECT_EQ(e.TagName, "Unexpected system reboot detected");
      EXPECT_EQ(std::get<std::string>(e.Value), kUnexpected);
      EXPECT_EQ(e.Severity, "Alert");
      EXPECT_EQ(e.SrcName, "System health");
    }
    EXPECT_EQ(dev_.ReadFile(kMarker), "checked");
  }
  EXPECT_THAT(dev_.Calls("last"), ::testing::Each(std::string("last -x")));
  testutil::ExpectInOrder(Log(), {"[info]<event> detected unexpected reboot, sending event",
                                  "[info]<event> last reboot was preceded by proper shutdown, no event needed"});

  // Once checked, a later start of the agent within the boot does not look again.
  dev_.WriteFile("/platform/last/wtmp", std::string(kBoot) + kEnd);
  const size_t calls = dev_.Calls("last").size();
  Manager()->reportLastRebootFailure();
  EXPECT_EQ(dev_.Calls("last").size(), calls);
  EXPECT_EQ(sink_.Events().size(), 2u);
  EXPECT_THAT(Log(), HasSubstr("last reboot failure already checked, skipping"));
}

// Without records, or when "last" fails, nothing is sent and the next start tries again;
// a marker that cannot be written does not hold the event back.
TEST_F(EventManagerTest, RebootCheckFailures) {
  Manager()->reportLastRebootFailure();  // no wtmp: only the closing line
  EXPECT_FALSE(MarkerWritten());
  EXPECT_THAT(Log(), HasSubstr("[info]<event> no reboot or shutdown records found"));

  dev_.WriteFile("/platform/last/wtmp", std::string(kBoot) + kEnd);
  dev_.SetFault("last", "all", {.status = 1, .error = "last: cannot open /var/log/wtmp\n"});
  Manager()->reportLastRebootFailure();
  EXPECT_FALSE(MarkerWritten());
  EXPECT_THAT(Log(), HasSubstr("[error]<event> failed to run 'last -x': exit status 1"));
  EXPECT_THAT(sink_.Events(), IsEmpty());

  std::filesystem::remove_all(dev_.Path("/platform/last/fault"));
  std::filesystem::remove_all(dev_.Path("/run/orvel-vrk-agent"));
  Manager()->reportLastRebootFailure();
  EXPECT_EQ(sink_.Events().size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("[error]<event> failed to create last reboot check file: open "));
}

// "last" is read only as far as the second record and never longer than its limit.
TEST_F(EventManagerTest, RebootCheckStopsAtTheSecondRecordAndAtItsTimeLimit) {
  // Stand-ins that stay after what they print, as a "last" stuck on a slow disk.
  const std::string bin = dev_.Path("/test-bin");
  std::filesystem::create_directories(bin);
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);  // restored by the device
  auto last = [&](const std::string& prints) {
    testutil::WriteFile(bin + "/last", "#!/bin/sh\nprintf '" + prints + "'\nexec sleep 600\n", 0755);
  };

  last(std::string(kBoot) + kShutdown);
  auto m = std::make_unique<EventManager>(EventManager::Options{.daemon = daemon_, .last_time_limit = kLimit});
  m->Bind(Env());
  const auto began = std::chrono::steady_clock::now();
  m->reportLastRebootFailure();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kLimit / 2);  // not the limit: the second record
  EXPECT_THAT(Log(), HasSubstr("last reboot was preceded by proper shutdown, no event needed"));
  EXPECT_TRUE(MarkerWritten());

  std::filesystem::remove(dev_.Path(kMarker));
  last(kBoot);  // one record, and then nothing
  m = std::make_unique<EventManager>(EventManager::Options{.daemon = daemon_, .last_time_limit = 200ms});
  m->Bind(Env());
  m->reportLastRebootFailure();
  EXPECT_THAT(Log(), HasSubstr("[error]<event> failed to run 'last -x': signal: killed"));
  EXPECT_THAT(sink_.Events(), IsEmpty());
  EXPECT_FALSE(MarkerWritten());  // tried again at the next start
}

// Login events.

class LoginEvents : public EventManagerTest {
 protected:
  void SetUp() override {
    EventManagerTest::SetUp();
    journal_ = dev_.Path("/platform/journalctl/journal");
    std::filesystem::create_directories(std::filesystem::path(journal_).parent_path());
    ASSERT_EQ(::mkfifo(journal_.c_str(), 0600), 0);
  }
  // The journal's writing end, once the stand-in has opened it for reading.
  UniqueFd OpenJournal() {
    UniqueFd fd;
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          fd = UniqueFd(::open(journal_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          return fd.valid();
        },
        kLimit))
        << "journalctl never opened the journal: " << ::testing::PrintToString(dev_.Calls());
    return fd;
  }
  static void Write(const UniqueFd& fd, std::string_view text) {
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string journal_;
};

TEST_F(LoginEvents, JournalLinesBecomeEventsUntilStop) {
  auto m = Manager();
  ASSERT_TRUE(m->Start(Context(), Env()));
  UniqueFd journal = OpenJournal();
  EXPECT_THAT(dev_.Calls("journalctl"), ElementsAre("journalctl -f -n 0 _COMM=sshd _COMM=login"));
  Write(journal,
        "Mar 05 09:07:00 krt3 sshd[881]: Accepted password for root from 10.0.0.7 port 50122 ssh2\n"
        "Mar 05 09:07:01 krt3 sshd[882]: Accepted publickey for root from 10.0.0.7 port 50123 ssh2\n"
        "Mar 05 09:07:02 krt3 sshd[883]: Failed password for invalid user bob from 10.0.0.9 port 1 ssh2\n"
        "Mar 05 09:07:03 krt3 sshd[884]: Failed password for admin from 10.0.0.9 port 2 ssh2\n"
        "Mar 05 09:07:04 krt3 systemd[1]: login session opened for user root\n"  // not a journalctl program
        "Mar 05 09:07:05 krt3 login[412]: pam_unix(login:session): session opened for user operator(uid=1000)\n"
        "Mar 05 09:07:06 krt3 login[413]: pam_unix(login:auth): authentication failure; logname= uid=0 tty=ttyS0\n");
  ASSERT_TRUE(testutil::WaitFor([&] { return sink_.Events().size() >= 4; }, kLimit)) << Log();
  EXPECT_THAT(Values(), ElementsAre("User root logged in successfully from 10.0.0.7 via SSH",
                                    "User admin failed to login from 10.0.0.9 via SSH",
                                    "User operator logged in successfully via console",
                                    "User unknown failed to login via console"));
  EXPECT_EQ(sink_.Events()[1].TagName, "Device login failed");

  // Stop ends journalctl although its input (the FIFO) is still open.
  m->Stop();
  EXPECT_EQ(sink_.Events().size(), 4u);
  testutil::ExpectInOrder(Log(), {"[info]<event> Event manager started", "[info]<event> Event manager stopped"});
}

// A journalctl that ends by itself ends the login thread; the other monitors go on and
// Stop still ends everything.
TEST_F(LoginEvents, JournalThatEndsByItself) {
  auto m = Manager();
  ASSERT_TRUE(m->Start(Context(), Env()));
  {
    UniqueFd journal = OpenJournal();
    Write(journal, "Mar 05 09:07:00 krt3 sshd[881]: Failed password for root from 10.0.0.7 port 1 ssh2\n");
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return sink_.Events().size() == 1; }, kLimit));
  // Reaped at once, while the manager still runs: no child of ours is left a zombie.
  EXPECT_TRUE(testutil::WaitFor([] { return ZombieChildren().empty(); }, kLimit))
      << ::testing::PrintToString(ZombieChildren());
  m->Stop();
  EXPECT_THAT(Log(), HasSubstr("Event manager stopped"));
  EXPECT_THAT(Log(), Not(HasSubstr("Failed to kill journalctl")));
}

TEST_F(LoginEvents, JournalctlMissing) {
  ::setenv("PATH", dev_.Path("/nowhere").c_str(), 1);  // restored by the device
  auto m = Manager();
  ASSERT_TRUE(m->Start(Context(), Env()));
  ASSERT_TRUE(testutil::WaitFor([&] { return Log().find("Failed to start journalctl") != std::string::npos; }));
  EXPECT_THAT(Log(), HasSubstr("[error]<event> Failed to start journalctl: exec: \"journalctl\": executable file not "
                               "found in $PATH"));
  EXPECT_THAT(Log(), HasSubstr("[error]<event> failed to run 'last -x': exec: \"last\": executable file not found"));
  m->Stop();
}

// Start and Stop.

TEST_F(EventManagerTest, StopWithoutStartOnlyLogs) {
  Manager()->Stop();
  EXPECT_THAT(Log(), HasSubstr("[info]<event> Event manager stopped"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("started")));
}

// The CPU thread runs only for a product series with a thermal zone; every monitor runs
// on its own period (shortened here) until Stop.
TEST_F(EventManagerTest, MonitorThreadsRunOnTheirPeriodsUntilStop) {
  config_->Events.StorageHealth.Interval = 5ms;
  config_->Events.StorageUsage.Interval = 5ms;
  config_->Events.CpuTemperature.Interval = 5ms;
  config_->Events.CpuTemperature.Threshold = 70;
  std::atomic<int> health_checks{0};
  daemon_.GetDisksInfo = [&] {
    ++health_checks;
    return edge_model::DisksInfoResp{{"mmcblk0", true, {true, "Critical", ""}}};
  };
  std::atomic<int> cellular_checks{0};
  daemon_.GetCellularInfoResp = [&] {
    ++cellular_checks;
    return edge_model::CellularsInfoResp{};
  };
  auto options = [&] { return EventManager::Options{.daemon = daemon_, .cellular_interval = 5ms}; };

  // No thermal zone for the series: a warning, no CPU thread.
  series_ = "KX-99";
  {
    EventManager m(options());
    ASSERT_TRUE(m.Start(Context(), Env()));
    EXPECT_TRUE(testutil::WaitFor([&] { return health_checks >= 6 && cellular_checks >= 3; }));
    m.Stop();
  }
  EXPECT_THAT(Log(), HasSubstr("[warning]<event> CPU temperature monitoring is enabled but thermal zone not "
                               "supported/initialized"));

  series_ = "KX-10A-KX-20A";
  dev_.WriteFile("/sys/class/thermal/thermal_zone0/temp", "71000\n");
  auto cpu_alerts = [&] {
    int n = 0;
    for (const auto& e : sink_.Events()) n += e.TagName == "CPU Temperature Too High";
    return n;
  };
  {
    EventManager m(options());
    ASSERT_TRUE(m.Start(Context(), Env()));
    EXPECT_TRUE(testutil::WaitFor([&] { return cpu_alerts() == 1; }));
    m.Stop();
  }

  // Disabled: no CPU thread, no warning.
  config_->Events.CpuTemperature.Enabled = false;
  const int alerts = cpu_alerts();
  {
    EventManager m(options());
    ASSERT_TRUE(m.Start(Context(), Env()));
    EXPECT_TRUE(testutil::WaitFor([&] { return health_checks >= 3; }));
  }  // the destructor stops
  EXPECT_EQ(cpu_alerts(), alerts);

  // Ending the context given to Start ends the monitors too.
  auto [ctx, cancel] = Context::WithCancel(Context());
  EventManager m(options());
  ASSERT_TRUE(m.Start(ctx, Env()));
  cancel();
  m.Stop();
}

}  // namespace
}  // namespace orvel::agent::event
