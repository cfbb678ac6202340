/*
 * Gives a tree of contexts one way to end, State::Cancel, which a CancelFunc, a timer thread or
 * the parent's stop callback calls. The first call records its reason and then requests the stop,
 * which wakes sleepers and runs the children's callbacks; these copy the parent's reason. Handles
 * share ownership of a State, while timers and callbacks hold weak references, so dropping the
 * last handle stops the timer.
 */
#include "common/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/text_forms.h"

namespace orvel {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  std::optional<Error> err;  // guarded by mu; set before source is stopped
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::jthread timer;

  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    // Runs with mu released: stop callbacks execute inside request_stop on this thread, and a
    // child's callback locks this same mu to read err.
    source.request_stop();
  }

  ~State() {
    parent_link.reset();
    if (timer.joinable()) {
      timer.request_stop();
      // The timer thread may itself drop the last reference; it cannot join itself.
      if (timer.get_id() == std::this_thread::get_id()) timer.detach();
    }
  }
};

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    s->deadline = parent.state_->deadline;
    // A strong reference would form a cycle, because the State owns the callback that captures it.
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> weak_parent = parent.state_;
    // When the parent has already ended, the callback runs inside emplace, so the new context is
    // returned already ended.
    s->parent_link.emplace(parent.state_->source.get_token(), std::function<void()>([weak, weak_parent] {
                             auto child = weak.lock();
                             auto p = weak_parent.lock();
                             if (!child) return;
                             std::optional<Error> why;
                             if (p) {
                               std::lock_guard lock(p->mu);
                               why = p->err;
                             }
                             child->Cancel(why.value_or(ErrContextCanceled));
                           }));
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  auto at = Clock::now() + d;
  // With 5s left on the parent and a `d` of 10s no timer starts; the parent's end arrives through
  // parent_link.
  if (s->deadline && *s->deadline <= at) return {ctx, cancel};  // the parent ends first
  s->deadline = at;
  std::weak_ptr<State> weak = s;
  s->timer = std::jthread([weak, at](std::stop_token st) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    // The false predicate absorbs spurious wakeups, so the wait lasts until `at` or a stop
    // request.
    cv.wait_until(lock, st, at, [] { return false; });
    if (st.stop_requested()) return;
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  return {ctx, cancel};
}

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::stop_token Context::Token() const { return state_ ? state_->source.get_token() : std::stop_token(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::unique_lock lock(m);
  std::condition_variable_any cv;
  std::stop_token st = Token();
  cv.wait_for(lock, st, d, [] { return false; });
  // The background's empty token never stops, so its sleeps run in full and return true.
  return !st.stop_requested();
}

void Context::CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrContextCanceled);
}

}  // namespace orvel
