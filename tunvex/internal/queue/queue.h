// Queue: the tunnel's bounded first-in first-out queue of incoming messages; a
// BoundedQueue (common/bounded_queue.h) under the names the tunnel uses. Pushv2 never
// waits (a full queue refuses the message), so a producer that must not block (an MQTT
// library callback) can use it; Pop waits for the next message or the end of a context.
//
//   queue::Queue<model::Message> q(1000);
//   if (auto st = q.Pushv2(std::move(msg)); !st) log.Warnf("... {}", st.error());  // "full"
//   while (auto m = q.Pop(ctx)) Handle(*m);   // nullopt once ctx has ended
//
// Thread safety: safe for any number of concurrent producers and consumers.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"

namespace orvel::tunvex::queue {

inline const Error& ErrFull = ErrQueueFull;  // "full"

template <class T>
class Queue : private BoundedQueue<T> {
 public:
  // `capacity` messages fit; at least one.
  explicit Queue(size_t capacity) : BoundedQueue<T>(capacity, Overflow::kRefuse) {}

  using BoundedQueue<T>::Capacity;
  using BoundedQueue<T>::Count;

  // Adds `msg` without waiting; ErrFull when there is no room.
  [[nodiscard]] Status Pushv2(T msg) { return BoundedQueue<T>::Push(std::move(msg)); }

  // Adds `msg`, waiting for room; false when `ctx` ended first (the message is dropped).
  bool Push(T msg, const Context& ctx = {}) {
    return BoundedQueue<T>::Push(std::move(msg), Overflow::kWait, ctx).has_value();
  }

  // The next message; nullopt when `ctx` ended before one came (or had already ended).
  std::optional<T> Pop(const Context& ctx) {
    if (ctx.Done()) return std::nullopt;
    return BoundedQueue<T>::Pop(ctx);
  }
};

}  // namespace orvel::tunvex::queue
