// Cellular signal events over scripted readings and a fake clock: the bad-signal windows
// with their report schedule, and the RSRP drop state machine.
#include "orvel-vrk-agent/internal/metrics/network/signal_events.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/metrics/network/fake_timing.h"

namespace orvel::agent::network {
namespace {

using namespace std::chrono_literals;
using edge_model::CellularInfoResp;
using edge_model::CellularsInfoResp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both RSRP texts are "N/A", which parseRSRP turns into nothing, so readings built here can only
// lead to bad-signal events and never to a drop.
CellularInfoResp Cell(std::string rating, std::string status = "connected", std::string name = "Cellular1") {
  CellularInfoResp c;
  c.Name = std::move(name);
  c.ConnectionStatus = std::move(status);
  c.Cellular.SignalStrength = std::move(rating);
  c.Cellular.RAT = "LTE";
  c.Cellular.CellularInfoLTE.RSRP = "N/A";
  c.Cellular.CellularInfoNR.RSRP = "N/A";
  return c;
}

// The rating stays "Good", so these readings never make a bad window and the events seen come from
// the RSRP alone.
CellularInfoResp Radio(std::string rat, std::string lte, std::string nr = "N/A") {
  CellularInfoResp c = Cell("Good");
  c.Cellular.RAT = std::move(rat);
  c.Cellular.CellularInfoLTE.RSRP = std::move(lte);
  c.Cellular.CellularInfoNR.RSRP = std::move(nr);
  return c;
}

// std::get throws when a value is not a string, so a test using this also fails on an event of the
// wrong value type.
std::vector<std::string> SignalValues(const std::vector<sdk::remoteagent::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(std::get<std::string>(e.Value));
  return out;
}

// The reader handed to the object under test looks at fail_ and next_ anew on each call, so a test
// scripts the next answer by setting them before handleSignalStrength runs.
class SignalEventsTest : public ::testing::Test {
 protected:
  // Calling it again replaces the object and its windows, but sink_ keeps its events and timing_
  // its time; a test that calls it repeatedly has to count events by difference.
  void Make(config::EventsConfig cfg = {}, CellularsInfoResp seed = {Cell("Good")}) {
    s_.emplace(
        sink_, cfg,
        CellularSignalEvents::Options{.timing = &timing_, .read_cellulars = [this]() -> Result<CellularsInfoResp> {
                                        if (fail_) return Fail(Error::New("daemon down"));
                                        return next_;
                                      }});
    s_->Seed(seed);
  }
  // One reading of `cells`, then a minute passes.
  void Read(CellularsInfoResp cells) {
    next_ = std::move(cells);
    s_->handleSignalStrength();
    // The clock moves after the reading, so the first reading falls on the seed time itself and
    // the tenth nine minutes later.
    timing_.Advance(1min);
  }
  void ReadN(int n, const std::string& rating) {
    for (int i = 0; i < n; ++i) Read({Cell(rating)});
  }

  helper::RecordingSink sink_;
  FakeTiming timing_;
  CellularsInfoResp next_;
  bool fail_ = false;
  std::optional<CellularSignalEvents> s_;
};

TEST_F(SignalEventsTest, AWindowIsBadFromEightyPercentPoorOrNoSignal) {
  struct Case {
    std::vector<std::string> ratings;
    bool reported;
  };
  const std::string vp = "None/Very Poor";
  // The first window has 4 + 4 = 8 bad readings of 10, exactly 80 %, and reports; the second has 4
  // + 3 = 7 and does not; the third has only five that read exactly "Poor".
  for (const Case& c : {
           Case{{vp, vp, vp, vp, "Poor", "Poor", "Poor", "Poor", "Good", "Fair"}, true},
           Case{{vp, vp, vp, vp, "Poor", "Poor", "Poor", "Good", "Good", "Fair"}, false},
           Case{{"Fair", "Good", "Excellent", "poor", "", "Poor", "Poor", "Poor", "Poor", "Poor"}, false},
       }) {
    Make();
    const size_t before = sink_.Events().size();
    for (const auto& r : c.ratings) Read({Cell(r)});
    EXPECT_EQ(sink_.Events().size() - before, c.reported ? 1u : 0u) << testing::PrintToString(c.ratings);
  }
  // Only the first case reports, so event 0 belongs to its window of exactly 80 %.
  const auto e = sink_.Events().at(0);
  EXPECT_EQ(e.TagName, "Cellular bad signal detected");
  EXPECT_EQ(e.PrvdName, "Device");
  EXPECT_EQ(e.SrcName, "Connectivity");
  EXPECT_EQ(e.Severity, "Warning");
  EXPECT_EQ(std::get<std::string>(e.Value),
            "Cellular1 signal has remained in Poor or No Signal status 80% of the time in the past 10m0s (1 reading "
            "per 1m0s)");
}

// With the defaults: reports at the end of each of the first five bad windows, then at
// gaps of 20, 40 and 80 minutes measured from the previous report.
TEST_F(SignalEventsTest, PersistentBadSignalIsReportedAtAGrowingGap) {
  Make();
  std::vector<int> reportedAtMinute;
  for (int minute = 1; minute <= 300; ++minute) {
    const size_t before = sink_.Events().size();
    Read({Cell("Poor")});
    if (sink_.Events().size() > before) reportedAtMinute.push_back(minute);
  }
  // Report 5 at minute 50 is followed by gaps of 20, 40 and 80 minutes: 70, 110, 190. Nothing
  // follows in the remaining 110 minutes, so the next gap has to be longer than that.
  EXPECT_THAT(reportedAtMinute, ElementsAre(10, 20, 30, 40, 50, 70, 110, 190));
  // The third report ends the third bad window in a row, so its text covers 3 x 10 = 30 minutes.
  EXPECT_THAT(SignalValues(sink_.Events()).at(2), ::testing::HasSubstr("in the past 30m0s (1 reading per 1m0s)"));
  // A good window starts everything over: the next bad window reports at once.
  ReadN(10, "Good");
  // The 300 readings before ended on a window boundary, so the ten good ones fill one window and
  // these ten the next. Without the restart, back() would still be the report from minute 190.
  ReadN(10, "Poor");
  EXPECT_THAT(SignalValues(sink_.Events()).back(), ::testing::HasSubstr("in the past 10m0s"));
}

TEST_F(SignalEventsTest, ReadingIntervalLongerThanTheWindowChecksEveryReading) {
  config::EventsConfig cfg;
  // The default window of 10 minutes holds no full interval of 20, yet a single reading has to be
  // enough to complete it.
  cfg.CellularBadSignal.Interval = 20min;
  Make(cfg);
  Read({Cell("Poor")});
  // The one reading is bad, which is 100 %, but the text says 80 %: it names the limit, not the
  // measured share. The 10m0s is likewise the configured window, not the time between readings.
  EXPECT_THAT(SignalValues(sink_.Events()),
              ElementsAre("Cellular1 signal has remained in Poor or No Signal status 80% of the time in the past "
                          "10m0s (1 reading per 20m0s)"));
}

TEST_F(SignalEventsTest, DisconnectingLosesTheWindowAndTheBadWindowCount) {
  Make();
  ReadN(10, "Poor");  // report 1
  ReadN(9, "Poor");
  // This takes the place of the tenth reading of the second window. Had the nine before it been
  // kept, the first poor reading afterwards would complete that window and report.
  Read({Cell("Poor", "disconnected")});
  ReadN(9, "Poor");  // a new window: not yet complete
  EXPECT_EQ(sink_.Events().size(), 1u);
  Read({Cell("Poor")});
  // A text of 10 minutes rather than 20 shows that the count of bad windows began again too, not
  // just the readings.
  EXPECT_THAT(SignalValues(sink_.Events()).back(), ::testing::HasSubstr("in the past 10m0s"));
  // Missing from an answer counts the same as disconnected.
  ReadN(5, "Poor");
  Read({});
  ReadN(9, "Poor");
  // With the window kept, 5 + 9 = 14 poor readings would have completed it and made a third event.
  EXPECT_EQ(sink_.Events().size(), 2u);
}

TEST_F(SignalEventsTest, AnInterfaceSeenLaterIsAddedAndCountedFromItsNextReading) {
  Make(config::EventsConfig{}, {});
  Read({Cell("Poor")});  // unknown: added, not counted
  // Ten poor readings have now been made, but the one that added the interface is left out, so the
  // window holds nine.
  ReadN(9, "Poor");
  EXPECT_THAT(sink_.Events(), IsEmpty());
  ReadN(1, "Poor");
  EXPECT_EQ(sink_.Events().size(), 1u);
}

TEST_F(SignalEventsTest, AFailedReadChangesNothing) {
  Make();
  ReadN(5, "Poor");
  fail_ = true;
  // Called directly rather than through Read, so the clock stands still. If a failure counted as a
  // disconnect, the five readings before it would be lost and the 5 + 5 = 10 below would not
  // complete a window.
  s_->handleSignalStrength();
  fail_ = false;
  ReadN(5, "Poor");
  EXPECT_EQ(sink_.Events().size(), 1u);
}

TEST_F(SignalEventsTest, SignalDropStateMachine) {
  struct Case {
    const char* what;
    std::vector<CellularInfoResp> readings;
    std::vector<std::string> events;
  };
  // The expected events fit a drop threshold of 20 dB and a normal threshold of -100 dBm. The
  // baseline follows each reading, so steps of 15 dB never report even though they add up to 45.
  // While dropped, a further fall such as -101 to -130 is silent, because -101 is still below
  // normal. After an unreadable value the next one only sets a new baseline, so -70, N/A, -100 is
  // no drop.
  const std::vector<Case> cases = {
      {"a fall of exactly the threshold is a drop, reported once",
       {Radio("LTE", "-80"), Radio("LTE", "-100"), Radio("LTE", "-130")},
       {"Cellular1 RSRP dropped from -80 dBm to -100 dBm (delta 20 dB)"}},
      {"a slow decline never is",
       {Radio("LTE", "-80"), Radio("LTE", "-95"), Radio("LTE", "-110"), Radio("LTE", "-125")},
       {}},
      {"a recovery below the normal threshold stays dropped",
       {Radio("LTE", "-75"), Radio("LTE", "-101"), Radio("LTE", "-101"), Radio("LTE", "-130")},
       {"Cellular1 RSRP dropped from -75 dBm to -101 dBm (delta 26 dB)"}},
      {"a recovery to the normal threshold clears, and a later fall drops again",
       {Radio("LTE", "-75"), Radio("LTE", "-110"), Radio("LTE", "-100"), Radio("LTE", "-120")},
       {"Cellular1 RSRP dropped from -75 dBm to -110 dBm (delta 35 dB)",
        "Cellular1 RSRP dropped from -100 dBm to -120 dBm (delta 20 dB)"}},
      {"a RAT change resets the baseline", {Radio("LTE", "-70"), Radio("5G", "N/A", "-110")}, {}},
      {"5G reads the NR value, 5G(NSA) the LTE value",
       {Radio("5G", "-60", "-80"), Radio("5G", "-60", "-100"), Radio("5G(NSA)", "-70", "-140"),
        Radio("5G(NSA)", "-95", "-140")},
       {"Cellular1 RSRP dropped from -80 dBm to -100 dBm (delta 20 dB)",
        "Cellular1 RSRP dropped from -70 dBm to -95 dBm (delta 25 dB)"}},
      {"another RAT falls back from LTE to NR",
       {Radio("UMTS", "N/A", "-70"), Radio("UMTS", "-95", "N/A")},
       {"Cellular1 RSRP dropped from -70 dBm to -95 dBm (delta 25 dB)"}},
      {"an unreadable RSRP forgets the state",
       {Radio("LTE", "-70"), Radio("LTE", "N/A"), Radio("LTE", "-100"), Radio("LTE", "x"), Radio("LTE", "-140")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper::RecordingSink sink;
    // A new object and sink for each case keep the drop state and events of one case out of the
    // next.
    CellularSignalEvents s(
        sink, {}, {.timing = &timing_, .read_cellulars = [&]() -> Result<CellularsInfoResp> { return next_; }});
    // Seeding makes "Cellular1" known, so the first reading already sets the baseline; an unknown
    // interface would only be added by it.
    s.Seed({Cell("Good")});
    for (const auto& r : c.readings) {
      next_ = {r};
      s.handleSignalStrength();
    }
    EXPECT_EQ(SignalValues(sink.Events()), c.events);
    for (const auto& e : sink.Events()) {
      EXPECT_EQ(e.TagName, "Cellular Signal Drop Detected");
      // The provider differs from that of the bad-signal event, which is "Device".
      EXPECT_EQ(e.PrvdName, "Network");
    }
  }
}

TEST_F(SignalEventsTest, DropCheckCanBeSwitchedOff) {
  config::EventsConfig cfg;
  cfg.CellularSignalDrop.Enabled = false;
  Make(cfg);
  Read({Radio("LTE", "-60")});
  // A fall of 70 dB, far beyond the threshold, so only the switch can keep it silent.
  Read({Radio("LTE", "-130")});
  EXPECT_THAT(sink_.Events(), IsEmpty());
}

// The whole text has to be the number: a leading space, a unit or a fraction rejects it, and
// 99999999999 exceeds the 32-bit maximum of 2147483647. The "+7" case matters because
// std::from_chars accepts no leading plus sign.
TEST(ParseRSRPTest, AcceptsWholeDecimalIntegersOnly) {
  EXPECT_EQ(CellularSignalEvents::parseRSRP("-95"), -95);
  EXPECT_EQ(CellularSignalEvents::parseRSRP("+7"), 7);
  for (const char* bad : {"", "N/A", " -95", "-95 dBm", "-9.5", "99999999999"}) {
    EXPECT_EQ(CellularSignalEvents::parseRSRP(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orvel::agent::network
