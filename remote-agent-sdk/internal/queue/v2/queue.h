// Queue: the bounded FIFO of the node's outgoing messages, shared by producers on any
// thread and one consumer; a BoundedQueue (common/bounded_queue.h) under the names the
// node's send path uses. `Push` never refuses: a full queue drops its oldest item to
// make room, so memory stays bounded while the cloud is unreachable. `PushCtx` waits for
// room instead.
//
//   queue::v2::Queue<std::shared_ptr<Msg>> q(500);
//   q.Push(msg);                                  // drops the oldest when 500 are queued
//   while (auto m = q.PopCtx(ctx)) Send(*m);      // nullopt once ctx ends on an empty queue
//
//   // Or keep an item queued until it has been handled:
//   q.Wait(ctx);
//   if (auto m = q.Top(); m && Send(*m)) q.Remove(*m);
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"

namespace orvel::sdk::queue::v2 {

template <class T>
class Queue : private BoundedQueue<T> {
 public:
  explicit Queue(size_t capacity) : BoundedQueue<T>(capacity, Overflow::kDropOldest) {}

  // Appends `item`, first dropping the oldest items while the queue is full.
  void Push(T item) { (void)BoundedQueue<T>::Push(std::move(item)); }
  // Appends `item` once there is room; the context's error when it ends first.
  [[nodiscard]] Status PushCtx(const Context& ctx, T item) {
    return BoundedQueue<T>::Push(std::move(item), Overflow::kWait, ctx);
  }
  // Like Pop; nullopt when `ctx` ends while the queue is empty.
  std::optional<T> PopCtx(const Context& ctx) { return BoundedQueue<T>::Pop(ctx); }

  using BoundedQueue<T>::Capacity;
  using BoundedQueue<T>::Count;
  using BoundedQueue<T>::Pop;
  using BoundedQueue<T>::Remove;
  using BoundedQueue<T>::Top;
  using BoundedQueue<T>::Wait;
};

}  // namespace orvel::sdk::queue::v2
