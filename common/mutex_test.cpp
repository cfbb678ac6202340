#include "common/mutex.h"

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// A counter guarded the way the header shows; the loops check it under the lock.
class Counter {
 public:
  void Add() ORVEL_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++n_;
    }
    changed_.NotifyAll();
  }
  // Waits until the count reaches `n`, or `stop` is requested (false).
  bool WaitFor(int n, std::stop_token stop) ORVEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (n_ < n) {
      if (!changed_.Wait(mu_, stop)) return false;
    }
    return true;
  }
  // Waits until the count reaches `n` or `deadline` passes (false).
  bool WaitUntil(int n, std::chrono::steady_clock::time_point deadline) ORVEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (n_ < n) {
      if (!changed_.WaitUntil(mu_, deadline) && n_ < n) return false;
    }
    return true;
  }

 private:
  Mutex mu_;
  int n_ ORVEL_GUARDED_BY(mu_) = 0;
  CondVar changed_;
};

TEST(MutexTest, WaitsEndOnTheConditionOnAStopOrAtTheDeadline) {
  Counter c;
  std::vector<std::jthread> adders;
  for (int i = 0; i < 8; ++i) adders.emplace_back([&] { c.Add(); });
  EXPECT_TRUE(c.WaitFor(8, {}));
  EXPECT_TRUE(c.WaitUntil(8, std::chrono::steady_clock::now()));  // already reached: no wait

  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(c.WaitFor(9, stop.get_token()));
  EXPECT_FALSE(c.WaitUntil(9, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
}

// Whether another thread could take `mu` alone just now.
template <typename M>
bool TakenAloneElsewhere(M& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.TryLock()) {
      taken = true;
      mu.Unlock();
    }
  }).join();
  return taken;
}

// Whether another thread could take `mu` shared just now.
bool TakenSharedElsewhere(SharedMutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.TryLockShared()) {
      taken = true;
      mu.UnlockShared();
    }
  }).join();
  return taken;
}

TEST(MutexTest, UniqueMutexLockLetsGoAndTakesAgain) {
  Mutex mu;
  auto free_elsewhere = [&] { return TakenAloneElsewhere(mu); };
  {
    UniqueMutexLock lock(mu);
    EXPECT_FALSE(free_elsewhere());
    lock.Unlock();
    EXPECT_TRUE(free_elsewhere());
    lock.Lock();
    EXPECT_FALSE(free_elsewhere());
    lock.Unlock();
  }  // the guard's end does not unlock it a second time
  EXPECT_TRUE(free_elsewhere());
}

TEST(MutexTest, SharedMutexTakesReadersTogetherAndAWriterAlone) {
  SharedMutex mu;
  auto free_elsewhere = [&] { return TakenAloneElsewhere(mu); };
  auto shared_elsewhere = [&] { return TakenSharedElsewhere(mu); };
  {
    ReaderMutexLock lock(mu);
    EXPECT_TRUE(shared_elsewhere());
    EXPECT_FALSE(free_elsewhere());
  }
  {
    WriterMutexLock lock(mu);
    EXPECT_FALSE(shared_elsewhere());
    EXPECT_FALSE(free_elsewhere());
  }
  EXPECT_TRUE(free_elsewhere());
  EXPECT_TRUE(shared_elsewhere());
}

}  // namespace
}  // namespace orvel
