#include "tunvex/pkg/tunvex/limitation.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::tunvex {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testutil::WaitFor;

class LimitationTest : public ::testing::Test {
 protected:
  // Checks every 20 ms; a "minute" of the limits lasts 100 ms.
  LimitationWorker::Options Fast() {
    return {.period = 20ms,
            .minute = 100ms,
            .exit =
                [this](int status) {
                  {
                    std::lock_guard lock(mu_);
                    exits_.push_back(status);
                  }
                  exited_ = true;
                },
            .log = util::LogNew(true, [this](std::string_view l) {
                     std::lock_guard lock(mu_);
                     log_ += l;
                   }).WithField("origin", "main")};
  }
  // The owner's farewell: marks the log where it was said.
  LimitationWorker::Farewell Farewell() {
    return [this] {
      std::lock_guard lock(mu_);
      log_ += "<farewell>\n";
      ++farewells_;
    };
  }
  mqtt::Configuration Limits(int32_t connection, int32_t idle) {
    mqtt::Configuration c;
    c.limitConnectionTimeMins = connection;
    c.limitConnectionIdleTimeMins = idle;
    return c;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<int> Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  int Farewells() {
    std::lock_guard lock(mu_);
    return farewells_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    exits_.clear();
    log_.clear();
    farewells_ = 0;
    exited_ = false;
  }

  std::mutex mu_;
  std::string log_;
  std::vector<int> exits_;
  int farewells_ = 0;
  std::atomic<bool> exited_{false};
};

TEST_F(LimitationTest, ZeroOrNegativeLimitEndsAtTheFirstCheckAfterOneFarewell) {
  struct Case {
    int32_t connection, idle;
    std::vector<int> statuses;  // the one the process may end with
    std::string line;
  } cases[] = {
      {0, 1000, {23}, "[origin:main] - limitation worker: connection time limit reached"},
      {-5, 1000, {23}, "limitation worker: connection time limit reached"},
      {1000, 0, {24}, "[origin:main] - limitation worker: idle time limit reached"},
      {1000, std::numeric_limits<int32_t>::min(), {24}, "limitation worker: idle time limit reached"},
      // Both at the same check: whichever watch comes first ends it, alone.
      {0, 0, {23, 24}, "time limit reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.connection << " " << c.idle);
    Reset();
    const auto began = std::chrono::steady_clock::now();
    {
      const system_clock::time_point last = system_clock::now();
      LimitationWorker w(Limits(c.connection, c.idle), [last] { return last; }, Farewell(), Fast());
      ASSERT_TRUE(WaitFor([&] { return exited_.load(); }));
      // Each watch logs its check before it looks at the limit; the destruction then waits
      // for what the check does, a second end included.
      ASSERT_TRUE(WaitFor([&] {
        const std::string log = Log();
        return log.find("limit connection time:") != std::string::npos &&
               log.find("limit idle time:") != std::string::npos;
      }));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 20ms);
    const std::vector<int> exits = Exits();
    ASSERT_EQ(exits.size(), 1u) << Log();
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), exits[0]), c.statuses.end()) << exits[0];
    EXPECT_EQ(Farewells(), 1);
    // Said before the one line that names the limit, which names the status.
    const std::string log = Log();
    const std::string line = exits[0] == 23 ? "connection time limit reached\n" : "idle time limit reached\n";
    testutil::ExpectInOrder(log, {"<farewell>", c.line});
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("limit reached"), log.rfind("limit reached")) << log;
  }
}

TEST_F(LimitationTest, ConnectionLimitCountsFromTheStartOfTheWatch) {
  const auto began = std::chrono::steady_clock::now();
  LimitationWorker w(Limits(3, 1000), [] { return system_clock::now(); }, Farewell(), Fast());
  ASSERT_TRUE(WaitFor([&] { return exited_.load(); }));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(Exits(), std::vector<int>{23});
  testutil::ExpectInOrder(Log(), {"limit connection time: now:", ", limit:", "connection time limit reached"});
}

TEST_F(LimitationTest, IdleLimitFollowsTheLastMessage) {
  std::atomic<int64_t> last_ns{system_clock::now().time_since_epoch().count()};
  auto last = [&] { return system_clock::time_point(system_clock::duration(last_ns.load())); };
  LimitationWorker w(Limits(1000, 10), last, Farewell(), Fast());
  // Traffic every 50 ms keeps it alive well past the 1 s limit.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(50ms);
    last_ns = system_clock::now().time_since_epoch().count();
  }
  EXPECT_FALSE(exited_.load());
  ASSERT_TRUE(WaitFor([&] { return exited_.load(); }));
  EXPECT_EQ(Exits(), std::vector<int>{24});
  EXPECT_NE(Log().find("limit idle time: now:"), std::string::npos);
}

TEST_F(LimitationTest, LargestLimitsNeverOverflowIntoAnEarlyEnd) {
  const int32_t most = std::numeric_limits<int32_t>::max();
  LimitationWorker::Options opts = Fast();
  opts.minute = 1min;  // a real minute: the deadline is the one the program computes
  {
    LimitationWorker w(Limits(most, most), [] { return system_clock::now(); }, Farewell(), opts);
    ASSERT_TRUE(WaitFor([&] { return Log().find("limit idle time:") != std::string::npos; }));
    std::this_thread::sleep_for(100ms);
  }  // and the destruction ends both watches
  EXPECT_FALSE(exited_.load()) << Log();
  EXPECT_EQ(Farewells(), 0);
  EXPECT_EQ(Log().find("limit reached"), std::string::npos);
  // Held at about a century from now.
  EXPECT_NE(Log().find(", limit:21"), std::string::npos) << Log();
}

}  // namespace
}  // namespace orvel::tunvex
