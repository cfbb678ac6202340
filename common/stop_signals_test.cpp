/*
 * Sends real signals to the test process and checks what StopSignals does with them before and
 * after Keep. kBlocked blocks the three signals during static initialization, since a thread that
 * left one unblocked could suffer its default action instead of leaving it to the signal
 * descriptor.
 */
#include "common/stop_signals.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// The stop signals must be blocked before any thread of the test process exists.
const bool kBlocked = [] {
  BlockStopSignals({SIGINT, SIGTERM, SIGHUP});
  return true;
}();

bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // The timeout of 0 reports the present state without waiting.
  return ::poll(&p, 1, 0) == 1;
}

TEST(StopSignalsTest, KeepsEachSignalOfItsSetForWait) {
  struct Case {
    std::initializer_list<int> set;
    int sig;
  };
  for (const Case& c : {Case{{SIGINT, SIGTERM}, SIGINT}, Case{{SIGINT, SIGTERM}, SIGTERM},
                        Case{{SIGINT, SIGTERM, SIGHUP}, SIGHUP}}) {
    StopSignals signals(StopSignals::Start::kKept, c.set);
    EXPECT_FALSE(Readable(signals.fd()));
    ASSERT_EQ(::kill(::getpid(), c.sig), 0);
    EXPECT_EQ(signals.Wait(), c.sig);
    EXPECT_TRUE(Readable(signals.fd())) << "the descriptor stays readable after the first signal";
  }
}

TEST(StopSignalsTest, RaiseActsAsASignal) {
  StopSignals signals(StopSignals::Start::kDefaultAction);
  // Raise goes straight to Deliver, past the keep_ test in Loop, so the process survives even
  // under kDefaultAction.
  signals.Raise(SIGTERM);
  EXPECT_EQ(signals.Wait(), SIGTERM);
  EXPECT_TRUE(Readable(signals.fd()));
}

TEST(StopSignalsDeathTest, BeforeKeepASignalEndsTheProcessByItsDefaultAction) {
  // The threadsafe style executes the test binary again for the child, so kBlocked is set up there
  // too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopSignals signals(StopSignals::Start::kDefaultAction);
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();  // the signals' thread ends the process
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(StopSignalsDeathTest, AfterKeepASignalWaitsForWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 7 means Wait returned SIGTERM; a process killed by the signal has no exit code and fails
  // the match.
  EXPECT_EXIT(
      {
        StopSignals signals(StopSignals::Start::kDefaultAction);
        signals.Keep();
        ::kill(::getpid(), SIGTERM);
        std::_Exit(signals.Wait() == SIGTERM ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace orvel
