// Queue: a bounded first-in first-out queue of messages with a fixed capacity. Pushv2
// never waits (a full queue refuses the message), so a producer that must not block (an
// MQTT library callback) can use it; Pop waits for the next message or the end of a
// context.
//
//   queue::Queue<model::Message> q(1000);
//   if (auto st = q.Pushv2(std::move(msg)); !st) log.Warnf("... {}", st.error());  // "full"
//   while (auto m = q.Pop(ctx)) Handle(*m);   // nullopt once ctx has ended
//
// Thread safety: safe for any number of concurrent producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/context.h"
#include "common/error.h"

namespace orvel::tunvex::queue {

inline const Error ErrFull = Error::New("full");

template <class T>
class Queue {
 public:
  // `capacity` messages fit; at least one.
  explicit Queue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t Capacity() const { return capacity_; }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Adds `msg` without waiting; ErrFull when there is no room.
  [[nodiscard]] Status Pushv2(T msg) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return Fail(ErrFull);
      items_.push_back(std::move(msg));
    }
    not_empty_.notify_one();
    return {};
  }

  // Adds `msg`, waiting for room; false when `ctx` ended first (the message is dropped).
  bool Push(T msg, const Context& ctx = {}) {
    {
      std::unique_lock lock(mu_);
      if (!not_full_.wait(lock, ctx.Token(), [&] { return items_.size() < capacity_; })) return false;
      items_.push_back(std::move(msg));
    }
    not_empty_.notify_one();
    return true;
  }

  // The next message; nullopt when `ctx` ended before one came (or had already ended).
  std::optional<T> Pop(const Context& ctx) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (ctx.Done() || !not_empty_.wait(lock, ctx.Token(), [&] { return !items_.empty(); })) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
};

}  // namespace orvel::tunvex::queue
