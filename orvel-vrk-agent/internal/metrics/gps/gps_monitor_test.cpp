/*
 * Feeds a monitor scripted daemon answers and compares the coordinate pairs that reach a recording
 * sink with the expected ones. The first two tests bind an environment and call collect()
 * themselves, so each sample happens at a known moment. The last test starts the real thread and
 * therefore polls the sink or the daemon's request list until the effect shows. The monitor's log
 * goes to a file in a scratch directory and is read back as text.
 */
#include "orvel-vrk-agent/internal/metrics/gps/gps_monitor.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::metrics::gps {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class GpsMonitorTest : public testutil::FakeDaemonTest {
 protected:
  void SetUp() override {
    // The log file opens after the base fixture is up and closes before it goes down; dir_ is a
    // member, so the directory outlives both steps.
    FakeDaemonTest::SetUp();
    log_.emplace(dir_.path() + "/agent.log", "trace");
  }
  void TearDown() override {
    log_.reset();
    FakeDaemonTest::TearDown();
  }
  std::optional<log::LogToFile> log_;

  std::shared_ptr<const config::Config> Config(config::Duration interval) const {
    auto c = std::make_shared<config::Config>();
    c->Gps.Interval = interval;
    return c;
  }
  // The monitor keeps using the fixture's sink after this value is gone. Monitors are locals of
  // the test bodies, so they end before sink_ does.
  collector::Environment Env(config::Duration interval) {
    return {.sink = sink_, .config = Config(interval), .network = network_, .log = log::Entry("gps")};
  }
  std::string Log() const { return orvel::testutil::ReadFile(dir_.path() + "/agent.log"); }

  // The coordinates of each message sent; a message must be exactly lat then lng.
  std::vector<std::pair<double, double>> Reports() const {
    std::vector<std::pair<double, double>> out;
    for (const auto& msg : sink_.Sent()) {
      EXPECT_EQ(msg.size(), 2u);
      // EXPECT_EQ does not leave the function, so a message of the wrong size must be skipped
      // before it is indexed.
      if (msg.size() != 2) continue;
      EXPECT_EQ(msg[0].Name, "location/lat");
      EXPECT_EQ(msg[1].Name, "location/lng");
      EXPECT_EQ(msg[0].Type, "float");
      EXPECT_EQ(msg[1].Type, "float");
      // The coordinates are held as double although their Type text is "float"; std::get throws if
      // the sender stores another type.
      out.emplace_back(std::get<double>(msg[0].Value), std::get<double>(msg[1].Value));
    }
    return out;
  }

  orvel::testutil::ScratchDir dir_{"orvel-gps"};
  helper::RecordingSink sink_;
  const properties::NetworkData network_;
};

TEST_F(GpsMonitorTest, ReportsMovesLossesAndRecoveries) {
  struct Step {
    const char* name;
    int status;
    const char* body;
    std::optional<std::pair<double, double>> report;
  };
  // The rows are one sequence, each judged against the state the earlier rows left. The no-fix
  // rows count 1 and 2, the failed read leaves the count at 2, and the next two make 3 and 4,
  // where the loss is reported. The last row repeats the position from before the loss and is
  // still reported.
  const Step steps[] = {
      {"first fix, compared with 0, 0", 200, R"({"data":{"latitude":25.0,"longitude":121.5}})", std::pair{25.0, 121.5}},
      {"same position", 200, R"({"data":{"latitude":25.0,"longitude":121.5}})", std::nullopt},
      {"latitude alone moved by 0.001", 200, R"({"data":{"latitude":25.001,"longitude":121.5}})",
       std::pair{25.001, 121.5}},
      {"longitude null: a fix at 999.999", 200, R"({"data":{"latitude":25.001,"longitude":null}})",
       std::pair{25.001, 999.999}},
      {"first no-fix sample", 200, R"({"data":{"latitude":null,"longitude":null}})", std::nullopt},
      {"second, coordinates absent", 200, R"({"data":{}})", std::nullopt},
      {"read error keeps the count", 500, R"({"error":{"code":500,"message":"gps down"}})", std::nullopt},
      {"third, both 999.999", 200, R"({"data":{"latitude":999.999,"longitude":999.999}})", std::nullopt},
      {"fourth reports the loss", 200, R"({"data":{"latitude":null,"longitude":null}})", std::pair{999.999, 999.999}},
      {"fifth stays quiet", 200, R"({"data":{"latitude":null,"longitude":null}})", std::nullopt},
      {"fix back at the position before the loss", 200, R"({"data":{"latitude":25.001,"longitude":null}})",
       std::pair{25.001, 999.999}},
  };
  GpsMonitorManager gps;
  gps.Bind(Env(1h));
  std::vector<std::pair<double, double>> want;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    daemon_->Answer(s.status, s.body);
    gps.collect();
    if (s.report) want.push_back(*s.report);
    // Comparing the whole history after each row pins an unwanted or missing report to the row
    // that caused it.
    EXPECT_EQ(Reports(), want);
    Restart();
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[info]<gps> gps position changed, reporting to cloud: 25, 121.5\n"));
  EXPECT_THAT(log, HasSubstr("<gps> gps skip reporting (position change too small): 25, 121.5\n"));
  EXPECT_THAT(log, HasSubstr("<gps> gps skip reporting (signal lost, waiting for 3 consecutive failures)"));
  EXPECT_THAT(log, HasSubstr("[error]<gps> failed to get gps info: "));
  EXPECT_THAT(log, HasSubstr("gps skip reporting (signal lost, after 4 consecutive failures): 999.999, 999.999\n"));
}

// A new monitor remembers 0, 0, so 999.999 lies far beyond the movement threshold; the three quiet
// samples show that a missing fix is not taken for a move.
TEST_F(GpsMonitorTest, StartWithoutAFixReportsTheFourthSample) {
  daemon_->Answer(200, R"({"data":{"latitude":null,"longitude":null}})");
  GpsMonitorManager gps;
  gps.Bind(Env(1h));
  for (int i = 0; i < 3; ++i) gps.collect();
  EXPECT_TRUE(Reports().empty());
  gps.collect();
  EXPECT_EQ(Reports(), (std::vector<std::pair<double, double>>{{999.999, 999.999}}));
}

TEST_F(GpsMonitorTest, ThreadCollectsAtOnceAndThenPerInterval) {
  daemon_->Answer(200, R"({"data":{"latitude":1.0,"longitude":2.0}})");
  {
    // A long interval: the first collection comes at once and Stop ends the wait.
    GpsMonitorManager gps;
    ASSERT_TRUE(gps.Start(Context(), Env(1h)));
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return !sink_.Sent().empty(); }, 20s));
    gps.Stop();
  }
  // With an hour between collections, a second request would mean that ending the wait had
  // triggered another collection.
  EXPECT_EQ(daemon_->Requests().size(), 1u);

  // A short one keeps collecting; cancelling the parent context ends the thread too.
  auto [ctx, cancel] = Context::WithCancel(Context());
  GpsMonitorManager gps;
  ASSERT_TRUE(gps.Start(ctx, Env(1ms)));
  // The wait counts requests because an unchanged position adds nothing to the sink. The first
  // monitor's request is still in the list, so 4 means at least three from this one.
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return daemon_->Requests().size() >= 4; }, 20s));
  cancel();
  gps.Stop();
  // Stop has joined the thread, so this count is final; the repeated Stop must neither hang nor
  // cause another read.
  const size_t seen = daemon_->Requests().size();
  gps.Stop();
  EXPECT_EQ(daemon_->Requests().size(), seen);
  // The same position every time: only each monitor's first sample was worth a report.
  EXPECT_EQ(Reports(), (std::vector<std::pair<double, double>>{{1.0, 2.0}, {1.0, 2.0}}));
}

}  // namespace
}  // namespace orvel::agent::metrics::gps
