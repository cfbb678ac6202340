// Mutex: a std::mutex that clang's thread-safety analysis knows as a lock, with the lock
// guards and the condition variable that go with it; SharedMutex the same of a
// std::shared_mutex, with a guard for each way of holding it. Members a Mutex guards are marked
// ORVEL_GUARDED_BY (common/thread_annotations.h); clang (-Wthread-safety) then reports
// every access without the lock, every function called without the lock it REQUIRES, and
// every lock taken again. Other compilers see plain std::mutex code.
//
//   mutable Mutex mu_;
//   std::deque<Item> items_ ORVEL_GUARDED_BY(mu_);
//   CondVar ready_;
//
//   void Push(Item i) ORVEL_EXCLUDES(mu_) {
//     { MutexLock lock(mu_); items_.push_back(std::move(i)); }
//     ready_.NotifyOne();
//   }
//   Item Pop() ORVEL_EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     while (items_.empty()) ready_.Wait(mu_);   // the condition is read under the lock
//     ...
//   }
//
// A guard that must let go meanwhile (to call out without the lock) is a UniqueMutexLock.
// A wait that also ends with a stop token, or takes a predicate, uses a
// std::condition_variable_any on the Mutex itself; a predicate that reads guarded members
// says which lock it runs under, so that clang checks it too:
//
//   MutexLock lock(mu_);
//   done_cv_.wait(mu_, ctx.Token(), [this]() ORVEL_REQUIRES(mu_) { return done_; });
//
// Members that many read and few write may be guarded by a SharedMutex: readers hold it
// shared (ReaderMutexLock) and may only read them, writers hold it alone
// (WriterMutexLock). A function that only reads them ORVEL_REQUIRES_SHARED it.
//
//   mutable SharedMutex mu_;
//   State current_ ORVEL_GUARDED_BY(mu_);
//   State Get() const ORVEL_EXCLUDES(mu_) { ReaderMutexLock lock(mu_); return current_; }
//   void Set(State s) ORVEL_EXCLUDES(mu_) { WriterMutexLock lock(mu_); current_ = s; }
//
// Thread safety: a Mutex, a SharedMutex and a CondVar are for sharing between threads; a guard belongs
// to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "common/thread_annotations.h"

namespace orvel {

class ORVEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ORVEL_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVEL_RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() ORVEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The standard names, so that standard code that takes a lockable can use it too.
  void lock() ORVEL_ACQUIRE() { mu_.lock(); }
  void unlock() ORVEL_RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() ORVEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class ORVEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ORVEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ORVEL_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds `mu` from construction to destruction, but may let go of it meanwhile (to call
// out without the lock, or to wait) and take it again.
class ORVEL_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) ORVEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~UniqueMutexLock() ORVEL_RELEASE() {
    if (held_) mu_.Unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void Lock() ORVEL_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() ORVEL_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A std::shared_mutex: held by one writer alone, or by any number of readers at once.
class ORVEL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ORVEL_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVEL_RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() ORVEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void LockShared() ORVEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() ORVEL_RELEASE_SHARED() { mu_.unlock_shared(); }
  [[nodiscard]] bool TryLockShared() ORVEL_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` alone from construction to destruction.
class ORVEL_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ORVEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() ORVEL_RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared from construction to destruction.
class ORVEL_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ORVEL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderMutexLock() ORVEL_RELEASE() { mu_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex: each wait is called with the mutex held, lets go of
// it while it sleeps and holds it again when it returns. Wake-ups may be spurious: wait
// in a loop that checks the condition under the lock.
class CondVar {
 public:
  void Wait(Mutex& mu) ORVEL_REQUIRES(mu) { cv_.wait(mu); }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) ORVEL_REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  // False once `timeout` has passed.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) ORVEL_REQUIRES(mu) {
    return cv_.wait_for(mu, timeout) == std::cv_status::no_timeout;
  }
  // Also wakes once `stop` is requested; false then.
  bool Wait(Mutex& mu, std::stop_token stop) ORVEL_REQUIRES(mu) {
    bool slept = false;
    cv_.wait(mu, stop, [&] { return std::exchange(slept, true); });
    return !stop.stop_requested();
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace orvel
