// Admission of costly work under a crowd: how many run at once, and how identical work
// is done once.
//
// Turnstile: at most `slots` holders at once; the others wait in the order they came,
// each until its own deadline or until its stop token is requested (its client hung
// up), and a turnstile made with a bound on its line turns callers beyond it away at
// once. A password check or a platform tool enters before it runs, so a flood of
// requests costs a bounded amount of memory and processes, and the callers beyond the
// bound wait their turn instead of starving each other.
//
//   static Turnstile checks(2);
//   auto pass = checks.Enter(std::chrono::steady_clock::now() + 10s);
//   if (!pass) return Busy();          // nobody left the turnstile in time
//   ... the costly part; the slot is freed when `pass` goes ...
//
//   static Turnstile selections(4, /*max_waiting=*/16);
//   auto pass = selections.Enter(now + 1s, req.ctx.Token());
//
// SharedCalls: a call for a key runs once while it is in flight; callers that come with
// the same key meanwhile wait for it and get its value (or its exception). Forget()
// makes later callers start afresh, after a change that the running calls may not see.
//
//   static SharedCalls<ExecResult> runs;
//   ExecResult r = runs.Do(key, [&] { return Run(cmd); });
//
// KeptResult: a successful result read once and kept until Forget(); the first readers
// share one read, and a failure is not kept (the next reader tries again).
//
//   static KeptResult<Info> identity;
//   Result<Info> info = identity.Get([] { return ReadIdentity(); });
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/error.h"

namespace orvel::edge::admission {

class Turnstile {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds one slot until destroyed (or moved from).
  class Pass {
   public:
    Pass(Pass&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (owner_ != nullptr) owner_->Leave();
    }

   private:
    friend class Turnstile;
    explicit Pass(Turnstile* owner) : owner_(owner) {}
    Turnstile* owner_;
  };

  // At most `max_waiting` callers stand in line; by default as many as come.
  explicit Turnstile(size_t slots, size_t max_waiting = SIZE_MAX)
      : slots_(slots > 0 ? slots : 1), max_waiting_(max_waiting) {}
  Turnstile(const Turnstile&) = delete;
  Turnstile& operator=(const Turnstile&) = delete;

  // A pass once a slot is free and every earlier waiter has had its turn; nullopt when
  // `deadline` comes first or `stop` is requested meanwhile (the waiter then leaves the
  // line and holds nothing), and at once when the line is full.
  [[nodiscard]] std::optional<Pass> Enter(Clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock l(mu_);
    if (line_.empty() && running_ < slots_) {
      ++running_;
      return Pass(this);
    }
    if (line_.size() >= max_waiting_) return std::nullopt;
    Waiter me;
    auto it = line_.insert(line_.end(), &me);
    const bool admitted = me.cv.wait_until(l, stop, deadline, [&] { return me.admitted; });
    if (!admitted) {
      line_.erase(it);
      return std::nullopt;
    }
    return Pass(this);
  }

  size_t slots() const { return slots_; }
  size_t running() const {
    std::lock_guard l(mu_);
    return running_;
  }
  size_t waiting() const {
    std::lock_guard l(mu_);
    return line_.size();
  }

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool admitted = false;
  };

  // Frees a slot and hands it to the first in line. The waiter is taken off the line
  // here, under the lock, so a waiter that times out afterwards still finds itself
  // admitted and keeps the slot it was given.
  void Leave() {
    std::lock_guard l(mu_);
    --running_;
    while (running_ < slots_ && !line_.empty()) {
      Waiter* next = line_.front();
      line_.pop_front();
      next->admitted = true;
      ++running_;
      next->cv.notify_one();
    }
  }

  const size_t slots_;
  const size_t max_waiting_;
  mutable std::mutex mu_;
  size_t running_ = 0;      // guarded by mu_
  std::list<Waiter*> line_;  // guarded by mu_; in order of arrival
};

template <class V>
class SharedCalls {
 public:
  SharedCalls() = default;
  SharedCalls(const SharedCalls&) = delete;
  SharedCalls& operator=(const SharedCalls&) = delete;

  // `call`'s value, from this caller's run of it or from the run in flight for `key`.
  V Do(const std::string& key, const std::function<V()>& call) {
    std::shared_ptr<Flight> flight;
    {
      std::unique_lock l(mu_);
      if (auto it = flights_.find(key); it != flights_.end()) {
        flight = it->second;
        ++joins_;
        flight->cv.wait(l, [&] { return flight->done; });
        if (flight->error) std::rethrow_exception(flight->error);
        return *flight->value;
      }
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
    }
    std::optional<V> value;
    std::exception_ptr error;
    try {
      value.emplace(call());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard l(mu_);
      // Forget() may have dropped this flight and a newer one may hold the key now.
      if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
      flight->done = true;
      flight->error = error;
      if (value) flight->value = value;
    }
    flight->cv.notify_all();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // Callers from now on start their own run; those waiting for a run in flight still
  // get its value.
  void Forget() {
    std::lock_guard l(mu_);
    flights_.clear();
  }

  // How many callers, in all, got the value of another caller's run.
  uint64_t joins() const {
    std::lock_guard l(mu_);
    return joins_;
  }

 private:
  struct Flight {
    std::condition_variable cv;
    bool done = false;
    std::optional<V> value;
    std::exception_ptr error;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_; the runs in flight
  uint64_t joins_ = 0;                                       // guarded by mu_
};

template <class T>
class KeptResult {
 public:
  KeptResult() = default;
  KeptResult(const KeptResult&) = delete;
  KeptResult& operator=(const KeptResult&) = delete;

  // The kept value, else `read`'s result (kept when it succeeds).
  Result<T> Get(const std::function<Result<T>()>& read) {
    uint64_t generation = 0;
    {
      std::lock_guard l(mu_);
      if (kept_) return *kept_;
      generation = generation_;
    }
    // Readers share a read only within one generation: a reader that comes after a
    // Forget() can never join a read that began before it.
    Result<T> got = reads_.Do(std::to_string(generation), read);
    std::lock_guard l(mu_);
    // A read that began before a Forget() may have seen the old state: not kept.
    if (got && generation == generation_) kept_ = *got;
    return got;
  }

  // The next Get reads afresh, also when a read is in flight now. One step: the kept
  // value and the generation change together, and a read of the old generation keeps
  // nothing after it.
  void Forget() {
    std::function<void()> observer;
    {
      std::lock_guard l(mu_);
      kept_.reset();
      ++generation_;
      observer = forget_observer_;
    }
    if (observer) observer();
  }

  // For tests: runs at the end of every Forget(), once its change is made.
  void SetForgetObserverForTesting(std::function<void()> observer) {
    std::lock_guard l(mu_);
    forget_observer_ = std::move(observer);
  }

 private:
  std::mutex mu_;
  std::optional<T> kept_;    // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_; counts Forget()
  std::function<void()> forget_observer_;  // guarded by mu_
  // Reads in flight, keyed by the generation they began in.
  SharedCalls<Result<T>> reads_;
};

}  // namespace orvel::edge::admission
