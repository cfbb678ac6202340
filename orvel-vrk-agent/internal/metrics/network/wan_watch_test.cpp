// The WAN priority watch on real files and the kernel's change notifications, with the
// quiet time on a fake clock.
#include "orvel-vrk-agent/internal/metrics/network/wan_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/metrics/network/fake_timing.h"

namespace orvel::agent::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Metrics = std::vector<sdk::remoteagent::ReportedMetric>;

std::string Conf(std::string_view priority) {
  return fmt::format("[General]\nlog=1\n\n[WAN]\nfailover.interface.priority={}\n", priority);
}

// Writes the file in place with one write of a fixed size (blank lines fill it up), so
// that each call is exactly one write event: truncating would be a second one.
void WriteInPlace(const std::string& path, std::string text) {
  text.resize(512, '\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class WanWatchTest : public ::testing::Test {
 protected:
  WanWatchTest() {
    std::filesystem::create_directories(dir_);
    WriteInPlace(file_, Conf("LAN1"));
    sink_.SetLast({.Name = "network/wanInterface", .Type = "string", .Value = std::string("[\"LAN1\"]")});
  }
  ~WanWatchTest() override { StopWatching(); }

  void StartWatching() {
    thread_ = std::jthread([this](std::stop_token st) { watch_.monitorZRBConfiguration(st); });
    ASSERT_TRUE(testutil::WaitFor([&] { return watch_.watching(); }));
  }
  void StopWatching() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    watch_.Stop();
  }
  std::vector<std::string> SentValues() const {
    std::vector<std::string> out;
    for (const Metrics& batch : sink_.Sent()) {
      for (const auto& m : batch) {
        EXPECT_EQ(m.Name, "network/wanInterface");
        EXPECT_EQ(m.Type, "string");
        out.push_back(std::get<std::string>(m.Value));
      }
    }
    return out;
  }

  testutil::ScratchDir root_;
  std::string dir_ = root_ / "OrvelConnectionManager";
  std::string file_ = dir_ + "/OrvelConnectionManager.conf";
  helper::RecordingSink sink_;
  FakeTiming timing_;
  WanConfigWatch watch_{sink_, {.timing = &timing_, .dir = dir_, .file = file_}};
  std::jthread thread_;
};

TEST_F(WanWatchTest, ReloadSendsTheTrimmedOrderOnlyWhenItChanged) {
  struct Case {
    std::string conf;
    std::string want;  // "" : nothing sent
  };
  for (const Case& c : {
           Case{Conf("eth1, ,wwan0 , eth0"), R"(["eth1","wwan0","eth0"])"},
           Case{Conf("eth1,wwan0,eth0"), ""},  // unchanged
           Case{Conf(""), "[]"},
           Case{"[General]\nlog=1\n", ""},  // no WAN section: "[]" again, unchanged
           Case{Conf("LAN1"), R"(["LAN1"])"},
       }) {
    SCOPED_TRACE(c.conf);
    const size_t before = sink_.Sent().size();
    testutil::WriteFile(file_, c.conf);
    ASSERT_TRUE(watch_.loadZRBConfiguration());
    auto sent = sink_.Sent();
    if (c.want.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      ASSERT_EQ(sent.back().size(), 1u);
      EXPECT_EQ(std::get<std::string>(sent.back()[0].Value), c.want);
    }
  }
}

TEST_F(WanWatchTest, FailedReloadKeepsTheOrderAndSendsNothing) {
  testutil::WriteFile(file_, Conf("eth1,eth0"));
  ASSERT_TRUE(watch_.loadZRBConfiguration());
  testutil::WriteFile(file_, "[WAN]\nfailover.interface.priority=x\nno separator\n");
  auto bad = watch_.loadZRBConfiguration();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to load ZRB config: "));
  std::filesystem::remove(file_);
  bad = watch_.loadZRBConfiguration();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to read ZRB config: open "));
  EXPECT_THAT(watch_.wanInterfaces(), ElementsAre("eth1", "eth0"));
  EXPECT_EQ(sink_.Sent().size(), 1u);
}

// Two writes 3 s apart: one reload, 5 s after the second.
TEST_F(WanWatchTest, ABurstOfWritesLeadsToOneReloadAfterTheQuietTime) {
  StartWatching();
  WriteInPlace(file_, Conf("eth0"));
  ASSERT_TRUE(testutil::WaitFor([&] { return watch_.writesSeen() >= 1; }));
  timing_.Advance(3s);
  WriteInPlace(file_, Conf("wwan0,eth0"));
  ASSERT_TRUE(testutil::WaitFor([&] { return watch_.writesSeen() >= 2; }));
  timing_.Advance(4s);  // past the first write's quiet time: cancelled
  EXPECT_THAT(sink_.Sent(), IsEmpty());
  timing_.Advance(1s);
  EXPECT_THAT(SentValues(), ElementsAre(R"(["wwan0","eth0"])"));
  EXPECT_EQ(timing_.Pending(), 0u);
}

// A file renamed over the watched one and writes of other files trigger nothing; the
// later write of the file itself, seen after them, is the only one.
TEST_F(WanWatchTest, RenamesAndOtherFilesAreIgnored) {
  StartWatching();
  WriteInPlace(dir_ + "/other.conf", Conf("eth9"));
  WriteInPlace(dir_ + "/new.conf", Conf("eth7"));
  std::filesystem::rename(dir_ + "/new.conf", file_);
  ::chmod(file_.c_str(), 0600);
  WriteInPlace(file_, Conf("eth5"));
  ASSERT_TRUE(testutil::WaitFor([&] { return watch_.writesSeen() >= 1; }));
  timing_.Advance(5s);
  EXPECT_EQ(watch_.writesSeen(), 1u);
  EXPECT_THAT(SentValues(), ElementsAre(R"(["eth5"])"));
}

TEST_F(WanWatchTest, AMissingDirectoryEndsTheWatch) {
  WanConfigWatch watch(sink_, {.timing = &timing_, .dir = root_ / "missing", .file = root_ / "missing/x.conf"});
  std::jthread t([&](std::stop_token st) { watch.monitorZRBConfiguration(st); });
  t.join();  // returns by itself
  EXPECT_FALSE(watch.watching());
}

TEST_F(WanWatchTest, StopDropsAPendingReload) {
  StartWatching();
  WriteInPlace(file_, Conf("eth0"));
  ASSERT_TRUE(testutil::WaitFor([&] { return watch_.writesSeen() >= 1; }));
  StopWatching();
  timing_.Advance(1min);
  EXPECT_THAT(sink_.Sent(), IsEmpty());
}

}  // namespace
}  // namespace orvel::agent::network
