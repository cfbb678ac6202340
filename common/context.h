// Context: a cancellation scope passed down to work that may block, built on
// std::stop_token. A context ends when it is cancelled, when its deadline passes, or
// when its parent ends; `Err` then tells which (ErrContextCanceled or
// ErrDeadlineExceeded from text_forms.h).
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 10s);
//   if (!ctx.SleepFor(2s)) return Fail(*ctx.Err());   // ended while sleeping
//   cancel();                                          // ends ctx and its children
//
// Contexts are cheap handles; all operations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/error.h"

namespace orvel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  class CancelFunc;

  // The background context: it never ends.
  Context() = default;

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  bool Done() const;
  // Why the context ended; nullopt while it has not.
  std::optional<Error> Err() const;
  // Requested when the context ends, by cancellation or deadline.
  std::stop_token Token() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits `d`; returns false when the context ended first (or had already ended).
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends its context with ErrContextCanceled; calling it again does nothing.
class Context::CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel
