// Queue: a bounded FIFO of the node's outgoing messages, shared by producers on any
// thread and one consumer. `Push` never refuses: a full queue drops its oldest item to
// make room, so memory stays bounded while the cloud is unreachable. `PushCtx` waits for
// room instead. Every wait wakes on a push, on room being made and on the cancellation
// of the context it was given.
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

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/text_forms.h"

namespace orvel::sdk::queue::v2 {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : Capacity(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `item`, first dropping the oldest items while the queue is full.
  void Push(T item) {
    {
      std::lock_guard lock(mu_);
      while (!items_.empty() && items_.size() >= Capacity) items_.pop_front();
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_all();
  }

  // Appends `item` once there is room; the context's error when it ends first.
  [[nodiscard]] Status PushCtx(const Context& ctx, T item) {
    {
      std::unique_lock lock(mu_);
      if (!notFull_.wait(lock, ctx.Token(), [&] { return items_.size() < Capacity; })) {
        return Fail(ctx.Err().value_or(ErrContextCanceled));
      }
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_all();
    return {};
  }

  // Removes and returns the oldest item, waiting for one.
  T Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return TakeFrontLocked(lock);
  }

  // Like Pop; nullopt when `ctx` ends while the queue is empty.
  std::optional<T> PopCtx(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, ctx.Token(), [&] { return !items_.empty(); })) return std::nullopt;
    return TakeFrontLocked(lock);
  }

  // The oldest item, left in place; nullopt when empty.
  std::optional<T> Top() const {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

  // Removes the first item equal to `item`, if one is still queued; false otherwise.
  bool Remove(const T& item) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(items_.begin(), items_.end(), item);
      if (it == items_.end()) return false;
      items_.erase(it);
    }
    notFull_.notify_all();
    return true;
  }

  // Returns once the queue is not empty or `ctx` has ended.
  void Wait(const Context& ctx) const {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, ctx.Token(), [&] { return !items_.empty(); });
  }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  const size_t Capacity;

 private:
  T TakeFrontLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_all();
    return item;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::list<T> items_;
};

}  // namespace orvel::sdk::queue::v2
