// The connection event throttle on a fake clock: single events, the back-off episode with
// its summaries and levels, the release, and Stop.
#include "orvel-vrk-agent/internal/metrics/network/connection_event_manager.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/metrics/network/fake_timing.h"

namespace orvel::agent::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = sdk::remoteagent::Event;

std::string ValueOf(const Event& e) { return std::get<std::string>(e.Value); }

std::vector<std::string> Values(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(ValueOf(e));
  return out;
}

class ConnectionEventManagerTest : public ::testing::Test {
 protected:
  ConnectionEventManager& Make(ConnectionEventConfig cfg = {}, std::string type = "WiFi") {
    m_.emplace(sink_, cfg, std::move(type), ConnectionEventManager::Options{.timing = &timing_});
    return *m_;
  }
  // `n` events of one kind, `gap` apart (the clock moves after each).
  void Disconnects(int n, std::string name = "WiFi1", Duration gap = 10s) {
    for (int i = 0; i < n; ++i) {
      m_->HandleDisconnectEvent(name);
      timing_.Advance(gap);
    }
  }

  helper::RecordingSink sink_;
  FakeTiming timing_;
  std::optional<ConnectionEventManager> m_;
};

TEST_F(ConnectionEventManagerTest, SingleEventsCarryTheInterfaceTypeAndName) {
  Make({}, "Cellular");
  m_->HandleConnectEvent("Cellular1");
  m_->HandleDisconnectEvent("Cellular1");
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].PrvdName, "Device");
  EXPECT_EQ(events[0].SrcName, "Connectivity");
  EXPECT_EQ(events[0].TagName, "Cellular connection established");
  EXPECT_EQ(ValueOf(events[0]), "Cellular1 connection established");
  EXPECT_EQ(events[0].Severity, "Info");
  EXPECT_EQ(events[1].TagName, "Cellular connection lost");
  EXPECT_EQ(ValueOf(events[1]), "Cellular1 connection lost");
  EXPECT_EQ(events[1].Severity, "Warning");
}

// Five drops within five minutes start a back-off; three more are only counted; the
// level's end sends one summary of eight over 5m0s and doubles the level; once the last
// drop is 30 minutes old the release ends the episode without another summary.
TEST_F(ConnectionEventManagerTest, WorkedExampleOfOneBackoffEpisode) {
  Make();
  Disconnects(5);  // 50 s
  EXPECT_EQ(sink_.Events().size(), 5u);
  Disconnects(3);  // 80 s; the level began with the fifth drop, at 40 s
  EXPECT_EQ(sink_.Events().size(), 5u);

  timing_.Advance(5min - 40s);  // the level's end, 5 minutes after the fifth drop
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5].TagName, "WiFi connection lost");
  EXPECT_EQ(ValueOf(events[5]), "WiFi1 connection lost (total events: 8, in the past 5m0s)");
  EXPECT_EQ(events[5].Severity, "Warning");

  // Not yet stable: the release does nothing and the 10-minute level ends in silence.
  m_->ReleaseBackoff("WiFi1");
  timing_.Advance(10min);
  EXPECT_EQ(sink_.Events().size(), 6u);
  // 30 minutes after the last drop the pair is released: the next drop passes singly.
  timing_.Advance(30min);
  m_->ReleaseBackoff("WiFi1");
  EXPECT_EQ(timing_.Pending(), 0u);
  m_->HandleDisconnectEvent("WiFi1");
  EXPECT_EQ(ValueOf(sink_.Events().back()), "WiFi1 connection lost");
  EXPECT_EQ(sink_.Events().size(), 7u);
}

TEST_F(ConnectionEventManagerTest, ThresholdOfOneSendsTheFirstEventAndCountsTheRest) {
  Make({.EventThreshold = 1});
  Disconnects(3);
  EXPECT_THAT(Values(sink_.Events()), ElementsAre("WiFi1 connection lost"));
  timing_.Advance(5min);
  EXPECT_EQ(ValueOf(sink_.Events().back()), "WiFi1 connection lost (total events: 3, in the past 5m0s)");
}

TEST_F(ConnectionEventManagerTest, ConnectAndDisconnectAreThrottledApart) {
  Make({.EventThreshold = 2});
  Disconnects(4);  // two singles, then counted
  m_->HandleConnectEvent("WiFi1");
  m_->HandleDisconnectEvent("WiFi2");  // another interface: its own pair
  EXPECT_THAT(Values(sink_.Events()), ElementsAre("WiFi1 connection lost", "WiFi1 connection lost",
                                                   "WiFi1 connection established", "WiFi2 connection lost"));
}

// While drops keep coming each level ends with a summary and the next level is longer by
// the factor, up to the cap; a summary's span is its own level.
TEST_F(ConnectionEventManagerTest, LevelsGrowByTheFactorUpToTheCap) {
  struct Case {
    double factor;
    std::vector<std::string> spans;
  };
  for (const Case& c :
       {Case{2.0, {"5m0s", "10m0s", "20m0s", "40m0s", "1h20m0s", "2h40m0s", "5h20m0s", "8h0m0s", "8h0m0s"}},
        Case{1.0, {"5m0s", "5m0s", "5m0s"}}}) {
    SCOPED_TRACE(c.factor);
    Make({.EventThreshold = 1, .BackoffFactor = c.factor});
    m_->HandleDisconnectEvent("WiFi1");  // starts the back-off, sent singly
    std::vector<std::string> got;
    for (size_t level = 0; level < c.spans.size(); ++level) {
      const size_t before = sink_.Events().size();
      // A drop every 10 minutes keeps the episode from becoming stable; run to this
      // level's end, where exactly one summary arrives.
      for (int i = 0; i < 6 * 8 + 1 && sink_.Events().size() == before; ++i) {
        timing_.Advance(1s);
        m_->HandleDisconnectEvent("WiFi1");
        timing_.Advance(10min - 1s);
      }
      ASSERT_EQ(sink_.Events().size(), before + 1);
      const std::string v = ValueOf(sink_.Events().back());
      const size_t at = v.find("in the past ");
      ASSERT_NE(at, std::string::npos) << v;
      got.push_back(v.substr(at + 12, v.size() - at - 13));
    }
    EXPECT_EQ(got, c.spans);
    m_.reset();
  }
}

TEST_F(ConnectionEventManagerTest, AQuietLevelSendsNothingAndTheNextSummaryCountsTheEpisode) {
  Make();
  Disconnects(6);  // five singles, one counted
  timing_.Advance(5min);
  ASSERT_EQ(ValueOf(sink_.Events().back()), "WiFi1 connection lost (total events: 6, in the past 5m0s)");
  timing_.Advance(10min);  // a level without new drops
  EXPECT_EQ(sink_.Events().size(), 6u);
  m_->HandleDisconnectEvent("WiFi1");  // inside the 20-minute level
  timing_.Advance(20min);
  EXPECT_EQ(ValueOf(sink_.Events().back()), "WiFi1 connection lost (total events: 7, in the past 20m0s)");
}

TEST_F(ConnectionEventManagerTest, ReleaseDropsCountedEventsWithoutASummary) {
  Make({.EventThreshold = 2, .InitialBackoff = 1h, .StableThreshold = 5min});
  Disconnects(3);
  timing_.Advance(5min);
  m_->ReleaseBackoff("WiFi1");
  EXPECT_EQ(timing_.Pending(), 0u);
  timing_.Advance(2h);
  EXPECT_EQ(sink_.Events().size(), 2u);
  // Idle again: events pass singly up to the threshold.
  Disconnects(1);
  EXPECT_EQ(sink_.Events().size(), 3u);
}

TEST_F(ConnectionEventManagerTest, ReleaseOfUnknownOrIdleInterfacesDoesNothing) {
  Make();
  m_->ReleaseBackoff("nowhere");
  Disconnects(2);
  timing_.Advance(2h);
  m_->ReleaseBackoff("WiFi1");
  Disconnects(2);
  EXPECT_EQ(sink_.Events().size(), 4u);  // still below the threshold of five in a window
}

TEST_F(ConnectionEventManagerTest, StopCancelsTimersAndLaterSummaries) {
  Make({.EventThreshold = 1});
  Disconnects(3);
  m_->Stop();
  EXPECT_EQ(timing_.Pending(), 0u);
  timing_.Advance(1h);
  EXPECT_EQ(sink_.Events().size(), 1u);
}

TEST_F(ConnectionEventManagerTest, DisabledManagerSendsNothing) {
  Make({.Enabled = false});
  m_->HandleConnectEvent("WiFi1");
  Disconnects(7);
  EXPECT_THAT(sink_.Events(), IsEmpty());
  EXPECT_EQ(timing_.Pending(), 0u);
}

// A maximum below the initial wait (0 passes the configuration's rules) caps every level
// at the initial wait: a flapping link gets one summary per initial wait at most, never
// one a second.
TEST_F(ConnectionEventManagerTest, MaximumBelowTheInitialWaitKeepsEveryLevelAtTheInitialWait) {
  struct Case {
    Duration max;
    double factor;
  };
  for (const Case& c : {Case{0s, 2.0}, Case{1min, 2.0}, Case{0s, 10.0}}) {
    SCOPED_TRACE(::testing::Message() << c.max.count() << "ns x" << c.factor);
    Make({.EventThreshold = 1, .InitialBackoff = 5min, .MaxBackoff = c.max, .BackoffFactor = c.factor});
    m_->HandleDisconnectEvent("WiFi1");
    for (int level = 0; level < 4; ++level) {
      // A drop inside each level keeps the episode going and gives it a summary.
      timing_.Advance(1s);
      m_->HandleDisconnectEvent("WiFi1");
      const size_t before = sink_.Events().size();
      timing_.Advance(5min - 1s - 1ms);
      EXPECT_EQ(sink_.Events().size(), before) << "level " << level << " ended early";
      EXPECT_EQ(timing_.Pending(), 1u);
      timing_.Advance(1ms);
      ASSERT_EQ(sink_.Events().size(), before + 1) << "level " << level;
      EXPECT_THAT(ValueOf(sink_.Events().back()), ::testing::EndsWith("in the past 5m0s)"));
    }
    m_.reset();
  }
}

TEST(ConnectionEventConfigTest, TakesEveryFieldFromItsKey) {
  config::EventsConfig::ConnectionEvents c;
  c.Enabled = false;
  c.Detection.Threshold = 3;
  c.Detection.Window = 2min;
  c.Backoff.Initial = 7min;
  c.Backoff.Max = 1h;
  c.Backoff.Factor = 1.5;
  c.Recovery.StableTime = 9min;
  const ConnectionEventConfig got = ConnectionEventConfigFrom(c);
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.EventThreshold, 3);
  EXPECT_EQ(got.EventWindow, 2min);
  EXPECT_EQ(got.InitialBackoff, 7min);
  EXPECT_EQ(got.MaxBackoff, 1h);
  EXPECT_EQ(got.BackoffFactor, 1.5);
  EXPECT_EQ(got.StableThreshold, 9min);
}

}  // namespace
}  // namespace orvel::agent::network
