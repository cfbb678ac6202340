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
//   static Turnstile checks(2, 6);
//   auto pass = checks.Enter(std::chrono::steady_clock::now() + 10s);
//   if (!pass) return Busy();          // the line was full, or nobody left in time
//   ... the costly part; the slot is freed when `pass` goes ...
//
//   static Turnstile selections(4, /*max_waiting=*/16);
//   auto pass = selections.Enter(now + 1s, req.ctx.Token());
// FairTurnstile: a Turnstile whose slots are shared among keys (the clients of the
// work): one key holds at most `share` of them, and stands in line at most
// `share_waiting` times, so that one client's crowd leaves the other slots, and most of
// the line, to the others. A waiter whose key holds its share lets later waiters of
// other keys pass; made with `wait_at_share` false, a bounded entry whose key holds its
// share is turned away at once instead, so that the line is only for keys that wait for
// the others' slots, not their own. Work that must go on once begun (the next part of an answer already
// under way) enters unbounded: it waits past the line's bounds, for as long as its stop
// token allows, but still within its key's share of the slots. `reserved` of the slots
// and `reserved_waiting` of the line's places are kept for privileged entries (an
// administrator's), and `reserved_change` and `reserved_change_waiting` more for change
// entries (an operator's request that changes the device): ordinary entries leave both
// reserves free, change entries leave the privileged one free, privileged entries may
// take everything. So no crowd of ordinary keys, however many, keeps a change or a
// privileged entry out, and no crowd of changes keeps a privileged one out. A bounded
// entry may also give way (Line::kGivesWay: its client failed lately, say): a bounded
// entry that does not give way and finds the line full turns the newest waiter that
// gives way (of its rank or below) away to take its place, and a freed slot goes to
// the earliest waiter that does not give way before any that does. So clients that
// give way, however many, keep no other client's entry out of the line or behind them
// in it; only the slots they already hold are theirs until they end.
//
//   static FairTurnstile selections({.slots = 5, .max_waiting = 18, .share = 2, .share_waiting = 4,
//                                    .reserved = 1, .reserved_waiting = 2});
//   auto pass = selections.Enter("account 5", now + 1s, req.ctx.Token());
//   auto next = selections.Enter("account 5", FairTurnstile::Clock::time_point::max(), stop,
//                                FairTurnstile::Line::kUnbounded);
//   auto admin = selections.Enter("account 0", now + 1s, stop, FairTurnstile::Line::kBounded,
//                                 FairTurnstile::Rank::kPrivileged);
//   auto failing = selections.Enter("address 192.0.2.7", now + 1s, stop, FairTurnstile::Line::kGivesWay);
// AttemptLimit: attempts per key (an account, say): at most one in flight, and at most
// `burst` begun in a row, then one more every `every` (the allowance comes back at that
// pace). A refused caller learns when to come again. Keys with nothing in flight and
// their allowance whole are forgotten, so only the keys that made attempts lately take
// memory.
//
//   static AttemptLimit changes(5, 12s);
//   auto attempt = changes.Begin(key);
//   if (!attempt) return TooMany(attempt.error());  // seconds until the next may begin
//   ... the attempt; it ends when `attempt` goes ...
//
// FailurePenalty: refuses at once, for a growing time, a key (a client's address, say)
// whose attempts keep failing, before its attempt costs anything. `failures` failures
// without `quiet` between them put the key in penalty for `first`; each further failure
// (after the penalty has run, as none begins during it) doubles the penalty, up to
// `longest`. A key that has been in penalty is on probation until it is forgotten: one
// attempt at a time, so that the end of a penalty lets one attempt through, not a burst.
// A key is forgotten once its penalty has run and `quiet` has passed since its last
// failure; a success clears nothing (a client holding one good password could otherwise
// wipe its record between guesses). Only keys that failed lately take memory, and at
// most `max_keys` of them: when the table is full, expired keys are swept, and then the
// key whose last failure is oldest (one not in penalty before one in penalty) makes room.
// Forgetting a key early gives it no more than a fresh key has, so a full table never
// refuses a key it does not know. An attempt tells whether its key had failed lately, so
// that other work can make such keys give way to the others.
//
//   static FailurePenalty failing({.failures = 5, .first = 2s, .longest = 5min, .quiet = 15min});
//   auto attempt = failing.Begin(address);
//   if (!attempt) return TooMany(attempt.error());  // seconds until the next may begin
//   if (!CheckPassword(...)) attempt->Failed();     // the penalty in force, when one is
//
// TurnedAway: counts the callers turned away, and says at most once a period how many
// came since it last said: a crowd is turned away by the hundred a second, and the log
// that tells of it must not grow with it.
//
//   static TurnedAway refused(10s);
//   if (auto n = refused.Note()) log.Warn("too many checks at once: {} turned away", *n);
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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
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
  size_t max_waiting() const { return max_waiting_; }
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

class FairTurnstile {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t slots = 1;
    size_t max_waiting = SIZE_MAX;  // bounded waiters of all keys
    size_t share = SIZE_MAX;        // slots one key holds at most
    size_t share_waiting = SIZE_MAX;  // bounded waiters of one key at most
    // Whether a bounded entry whose key holds its share may wait for one of them to end.
    bool wait_at_share = true;
    size_t reserved = 0;          // of `slots`, only privileged entries take these
    size_t reserved_waiting = 0;  // of `max_waiting`, only privileged waiters take these
    // Of `slots` (and of `max_waiting`) beside those, only change and privileged entries
    // take these.
    size_t reserved_change = 0;
    size_t reserved_change_waiting = 0;
  };
  // kGivesWay: bounded, and gives way to bounded entries that do not (above).
  enum class Line { kBounded, kUnbounded, kGivesWay };
  // In order: each rank may take what the ranks below it may, and the places kept for it.
  enum class Rank { kOrdinary, kChange, kPrivileged };

  // Holds one slot for its key until destroyed (or moved from).
  class Pass {
   public:
    Pass(Pass&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (owner_ != nullptr) owner_->Leave(key_);
    }

   private:
    friend class FairTurnstile;
    Pass(FairTurnstile* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    FairTurnstile* owner_;
    std::string key_;
  };

  explicit FairTurnstile(Limits limits)
      : slots_(std::max<size_t>(limits.slots, 1)),
        max_waiting_(limits.max_waiting),
        share_(std::max<size_t>(limits.share, 1)),
        share_waiting_(limits.share_waiting),
        wait_at_share_(limits.wait_at_share),
        // Every entry has one slot at least, whatever is reserved.
        room_{slots_ - std::min(limits.reserved + limits.reserved_change, slots_ - 1),
              slots_ - std::min(limits.reserved, slots_ - 1), slots_},
        line_room_{max_waiting_ - std::min(limits.reserved_waiting + limits.reserved_change_waiting, max_waiting_),
                   max_waiting_ - std::min(limits.reserved_waiting, max_waiting_), max_waiting_} {}
  FairTurnstile(const FairTurnstile&) = delete;
  FairTurnstile& operator=(const FairTurnstile&) = delete;

  // A pass once a slot open to `rank` is free (not one kept for a higher rank), `key`
  // holds less than its share, and no earlier waiter could take the slot; nullopt when
  // `deadline` comes first or `stop` is requested meanwhile (the waiter then leaves the
  // line and holds nothing), and, for a bounded entry, at once when the line's places
  // open to `rank` or the key's part of the line are full (unless one of them holds a
  // waiter that gives way to this entry), or when a later entry turned it away.
  [[nodiscard]] std::optional<Pass> Enter(const std::string& key, Clock::time_point deadline,
                                          std::stop_token stop = {}, Line line = Line::kBounded,
                                          Rank rank = Rank::kOrdinary) {
    std::unique_lock l(mu_);
    Key& k = keys_[key];
    // Every waiter that could take a free slot has been given one (Admit), so a free
    // slot within the key's share is this caller's.
    if (running_ < Room(rank) && k.running < share_) {
      ++running_;
      ++k.running;
      return Pass(this, key);
    }
    const bool bounded = line != Line::kUnbounded;
    const bool gives_way = line == Line::kGivesWay;
    if (bounded && (k.bounded_waiting >= share_waiting_ || (!wait_at_share_ && k.running >= share_) ||
                    (bounded_waiting_ >= line_room_[Index(rank)] && (gives_way || !TurnAwayOneGivingWay(rank))))) {
      Forget(key);
      return std::nullopt;
    }
    Waiter me{key, bounded, gives_way, rank};
    auto it = line_.insert(line_.end(), &me);
    ++k.queued;
    if (bounded) {
      ++k.bounded_waiting;
      ++bounded_waiting_;
    }
    const bool admitted = me.cv.wait_until(l, stop, deadline, [&] { return me.admitted || me.turned_away; });
    if (!admitted || me.turned_away) {
      // One turned away was taken off the line by the entry that took its place.
      if (!me.turned_away) TakeOffLine(it);
      Forget(key);
      return std::nullopt;
    }
    return Pass(this, key);
  }

  size_t running() const {
    std::lock_guard l(mu_);
    return running_;
  }
  // Waiters in line, bounded or not.
  size_t waiting() const {
    std::lock_guard l(mu_);
    return line_.size();
  }
  // Slots that `key` holds.
  size_t running(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.running;
  }

 private:
  struct Waiter {
    std::string key;
    bool bounded;
    bool gives_way;
    Rank rank;
    std::condition_variable_any cv{};
    bool admitted = false;
    bool turned_away = false;  // by an entry that took its place in line
  };
  struct Key {
    size_t running = 0;
    size_t queued = 0;           // waiters of the key in line
    size_t bounded_waiting = 0;  // the bounded ones among them
  };

  void Leave(const std::string& key) {
    std::lock_guard l(mu_);
    --running_;
    --keys_[key].running;
    Forget(key);
    Admit();
  }

  static size_t Index(Rank rank) { return static_cast<size_t>(rank); }
  // The slots an entry of `rank` may fill: all of them for a privileged one.
  size_t Room(Rank rank) const { return room_[Index(rank)]; }

  // Takes a waiter off the line, and out of its key's counts; the next in line after it.
  std::list<Waiter*>::iterator TakeOffLine(std::list<Waiter*>::iterator it) {
    Waiter* w = *it;
    Key& k = keys_[w->key];
    --k.queued;
    if (w->bounded) {
      --k.bounded_waiting;
      --bounded_waiting_;
    }
    return line_.erase(it);
  }

  // Turns away the newest bounded waiter that gives way, of `rank` or below; false when
  // there is none.
  bool TurnAwayOneGivingWay(Rank rank) {
    for (auto it = line_.end(); it != line_.begin();) {
      Waiter* w = *--it;
      if (!w->gives_way || Index(w->rank) > Index(rank)) continue;
      // Its key is forgotten, when it may be, by the waiter itself as it leaves.
      TakeOffLine(it);
      w->turned_away = true;
      w->cv.notify_one();
      return true;
    }
    return false;
  }

  // Gives free slots to the earliest waiters whose keys hold less than their share (a
  // waiter only a slot open to its rank), those that do not give way first. A waiter
  // is taken off the line here, under the lock, so one that times out afterwards still
  // finds itself admitted and keeps the slot it was given.
  void Admit() {
    for (const bool giving_way : {false, true}) {
      for (auto it = line_.begin(); it != line_.end() && running_ < slots_;) {
        Waiter* w = *it;
        Key& k = keys_[w->key];
        if (w->gives_way != giving_way || k.running >= share_ || running_ >= Room(w->rank)) {
          ++it;
          continue;
        }
        it = TakeOffLine(it);
        ++k.running;
        ++running_;
        w->admitted = true;
        w->cv.notify_one();
      }
    }
  }

  // Keys that hold nothing and wait for nothing take no memory.
  void Forget(const std::string& key) {
    auto it = keys_.find(key);
    if (it != keys_.end() && it->second.running == 0 && it->second.queued == 0) keys_.erase(it);
  }

  const size_t slots_;
  const size_t max_waiting_;
  const size_t share_;
  const size_t share_waiting_;
  const bool wait_at_share_;
  // By rank (Index): the slots an entry may fill, and the bounded waiters beside which
  // one may wait.
  const size_t room_[3];
  const size_t line_room_[3];
  mutable std::mutex mu_;
  size_t running_ = 0;               // guarded by mu_
  size_t bounded_waiting_ = 0;       // guarded by mu_
  std::list<Waiter*> line_;          // guarded by mu_; in order of arrival
  std::map<std::string, Key> keys_;  // guarded by mu_; keys that hold or wait
};

// The whole seconds, at least 1, that a caller turned away for `d` is told to wait
// (Retry-After).
inline std::chrono::seconds WholeSecondsToWait(std::chrono::steady_clock::duration d) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

class AttemptLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // One attempt in flight for its key, until destroyed (or moved from).
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    ~Attempt() {
      if (owner_ != nullptr) owner_->End(key_);
    }

   private:
    friend class AttemptLimit;
    Attempt(AttemptLimit* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    AttemptLimit* owner_;
    std::string key_;
  };

  // `burst` attempts in a row (at least 1), then one every `every`.
  AttemptLimit(size_t burst, Clock::duration every) : every_(every), window_(every * std::max<size_t>(burst, 1)) {}
  AttemptLimit(const AttemptLimit&) = delete;
  AttemptLimit& operator=(const AttemptLimit&) = delete;

  // The attempt, or the whole seconds (at least 1) after which one may begin: while
  // another attempt of the key is in flight, or its allowance is spent.
  [[nodiscard]] std::expected<Attempt, std::chrono::seconds> Begin(const std::string& key,
                                                                   Clock::time_point now = Clock::now()) {
    std::lock_guard l(mu_);
    if (keys_.size() >= kSweepAbove) Sweep(now);
    Key& k = keys_[key];
    if (k.in_flight) return std::unexpected(std::chrono::seconds(1));
    // The allowance as a time: `due` is when every attempt made so far has come back;
    // one more may begin while that stays within one window of now.
    const Clock::time_point next_due = std::max(k.due, now) + every_;
    if (next_due - now > window_) {
      return std::unexpected(WholeSecondsToWait(next_due - window_ - now));
    }
    k.due = next_due;
    k.in_flight = true;
    return Attempt(this, key);
  }

  // Keys remembered now (those with an attempt in flight or an allowance not yet whole,
  // and others not yet swept).
  size_t keys() const {
    std::lock_guard l(mu_);
    return keys_.size();
  }

 private:
  struct Key {
    Clock::time_point due{};
    bool in_flight = false;
  };
  // A sweep runs only once this many keys are remembered: its cost is spread over as many
  // attempts.
  static constexpr size_t kSweepAbove = 64;

  void End(const std::string& key) {
    std::lock_guard l(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) it->second.in_flight = false;
  }
  void Sweep(Clock::time_point now) {
    std::erase_if(keys_, [&](const auto& kv) { return !kv.second.in_flight && kv.second.due <= now; });
  }

  const Clock::duration every_;
  const Clock::duration window_;
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;  // guarded by mu_
};

class FailurePenalty {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t failures = 5;                                // before the first penalty (at least 1)
    Clock::duration first = std::chrono::seconds(2);    // the first penalty
    Clock::duration longest = std::chrono::minutes(5);  // the longest
    Clock::duration quiet = std::chrono::minutes(15);   // without a failure, after which a key is forgotten
    size_t max_keys = 4096;                             // keys remembered at most (at least 1)
  };

  // One attempt of its key, until destroyed (or moved from); Failed() notes that it failed.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), serial_(o.serial_) {}
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    ~Attempt() {
      if (owner_ != nullptr) owner_->End(key_, serial_);
    }

    // Counts a failure of the key; the penalty that is now in force for it (from `now`),
    // when there is one.
    std::optional<Clock::duration> Failed(Clock::time_point now = Clock::now()) {
      return owner_ != nullptr ? owner_->Fail(key_, now) : std::nullopt;
    }
    // Whether its key had failed lately (was remembered) when the attempt began.
    bool FailedLately() const { return serial_ != 0; }

   private:
    friend class FailurePenalty;
    Attempt(FailurePenalty* owner, std::string key, uint64_t serial)
        : owner_(owner), key_(std::move(key)), serial_(serial) {}
    FailurePenalty* owner_;
    std::string key_;
    uint64_t serial_;  // the record it is counted in (0: none; the key was unknown)
  };

  explicit FailurePenalty(Limits limits)
      : failures_(std::max<size_t>(limits.failures, 1)),
        first_(limits.first),
        longest_(std::max(limits.longest, limits.first)),
        quiet_(limits.quiet),
        max_keys_(std::max<size_t>(limits.max_keys, 1)) {}
  FailurePenalty(const FailurePenalty&) = delete;
  FailurePenalty& operator=(const FailurePenalty&) = delete;

  // The attempt, or the whole seconds (at least 1) after which one may begin: while the
  // key's penalty runs, or while its one attempt on probation is in flight.
  [[nodiscard]] std::expected<Attempt, std::chrono::seconds> Begin(const std::string& key,
                                                                   Clock::time_point now = Clock::now()) {
    std::lock_guard l(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return Attempt(this, key, 0);
    Key& k = it->second;
    if (Expired(k, now)) {
      keys_.erase(it);
      return Attempt(this, key, 0);
    }
    if (now < k.until) return std::unexpected(WholeSecondsToWait(k.until - now));
    if (k.failures >= failures_ && k.in_flight > 0) return std::unexpected(WholeSecondsToWait(first_));
    ++k.in_flight;
    return Attempt(this, key, k.serial);
  }

  // Keys remembered now (those that failed lately, and others not yet swept).
  size_t keys() const {
    std::lock_guard l(mu_);
    return keys_.size();
  }

 private:
  struct Key {
    uint64_t serial = 0;        // tells this record from a later one of the same key
    size_t failures = 0;        // since the key was last forgotten
    Clock::time_point last{};   // of the last failure
    Clock::time_point until{};  // the penalty runs until then
    size_t in_flight = 0;       // attempts begun since the record was made
  };
  // A sweep runs only once this many keys are remembered: its cost is spread over as many
  // failures.
  static constexpr size_t kSweepAbove = 64;

  bool Expired(const Key& k, Clock::time_point now) const {
    return k.in_flight == 0 && now >= k.until && now - k.last >= quiet_;
  }

  std::optional<Clock::duration> Fail(const std::string& key, Clock::time_point now) {
    std::lock_guard l(mu_);
    auto it = keys_.find(key);
    if (it != keys_.end() && Expired(it->second, now)) {
      keys_.erase(it);
      it = keys_.end();
    }
    if (it == keys_.end()) {
      if (keys_.size() >= kSweepAbove) std::erase_if(keys_, [&](const auto& kv) { return Expired(kv.second, now); });
      if (keys_.size() >= max_keys_) MakeRoom(now);
      it = keys_.emplace(key, Key{.serial = ++serials_}).first;
    }
    Key& k = it->second;
    ++k.failures;
    k.last = now;
    if (k.failures < failures_) return std::nullopt;
    // The first penalty at the threshold, twice as long for each failure beyond it.
    Clock::duration penalty = first_;
    for (size_t n = k.failures - failures_; n > 0 && penalty > Clock::duration::zero() && penalty < longest_; --n) {
      penalty *= 2;
    }
    penalty = std::min(penalty, longest_);
    k.until = std::max(k.until, now + penalty);
    return k.until - now;
  }

  void End(const std::string& key, uint64_t serial) {
    std::lock_guard l(mu_);
    // A record made after the attempt began (or none left) did not count it.
    if (auto it = keys_.find(key); it != keys_.end() && it->second.serial == serial && it->second.in_flight > 0) {
      --it->second.in_flight;
    }
  }

  // Forgets the key whose last failure is oldest, one not in penalty before one in penalty.
  void MakeRoom(Clock::time_point now) {
    auto oldest = keys_.begin();
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      const auto rank = [&](const Key& k) { return std::pair(now < k.until, k.last); };
      if (rank(it->second) < rank(oldest->second)) oldest = it;
    }
    if (oldest != keys_.end()) keys_.erase(oldest);
  }

  const size_t failures_;
  const Clock::duration first_;
  const Clock::duration longest_;
  const Clock::duration quiet_;
  const size_t max_keys_;
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;  // guarded by mu_
  uint64_t serials_ = 0;             // guarded by mu_
};

class TurnedAway {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TurnedAway(Clock::duration period) : period_(period) {}
  TurnedAway(const TurnedAway&) = delete;
  TurnedAway& operator=(const TurnedAway&) = delete;

  // Counts one; the count since the last telling when it is time to tell (the first one
  // is told at once), else nullopt.
  std::optional<uint64_t> Note(Clock::time_point now = Clock::now()) {
    std::lock_guard l(mu_);
    ++count_;
    if (told_ && now - *told_ < period_) return std::nullopt;
    told_ = now;
    return std::exchange(count_, 0);
  }

 private:
  const Clock::duration period_;
  std::mutex mu_;
  uint64_t count_ = 0;                    // guarded by mu_; since the last telling
  std::optional<Clock::time_point> told_;  // guarded by mu_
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
