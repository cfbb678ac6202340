// BoundedQueue: a first-in first-out queue of at most `capacity` items, safe for any
// number of producers and consumers. What happens when an item comes to a full queue
// is the queue's overflow rule, chosen by its owner:
//
//   kRefuse      the new item is refused (ErrQueueFull), nothing waits: for producers
//                that must never block, such as an MQTT library's callbacks;
//   kDropOldest  the oldest item makes room, so memory stays bounded while the
//                consumer cannot keep up and the newest items survive;
//   kWait        the producer waits for room, or for the end of its context.
//
//   BoundedQueue<Msg> q(1000, Overflow::kRefuse);
//   if (auto st = q.Push(std::move(msg)); !st) log.Warn("dropped: {}", st.error());  // "full"
//   while (auto m = q.Pop(ctx)) Handle(*m);      // nullopt once ctx ends on an empty queue
//
//   // Or keep an item queued until it has been handled:
//   q.Wait(ctx);
//   if (auto m = q.Top(); m && Send(*m)) q.Remove(*m);
//
// Every wait wakes on a push, on room being made and on the end of the context it was
// given. Thread safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/text_forms.h"

namespace orvel {

// A full queue whose rule is kRefuse.
inline const Error ErrQueueFull = Error::New("full");

enum class Overflow { kRefuse, kDropOldest, kWait };

template <class T>
class BoundedQueue {
 public:
  // At least one item fits.
  BoundedQueue(size_t capacity, Overflow overflow) : capacity_(std::max<size_t>(capacity, 1)), overflow_(overflow) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Appends `item` by the queue's own rule. Errors: ErrQueueFull (kRefuse); the
  // context's error when it ends before there is room (kWait), the item then dropped.
  [[nodiscard]] Status Push(T item, const Context& ctx = {}) { return Push(std::move(item), overflow_, ctx); }

  // Appends `item` by the rule `overflow`, for an owner that uses several.
  [[nodiscard]] Status Push(T item, Overflow overflow, const Context& ctx = {}) {
    {
      std::unique_lock lock(mu_);
      if (items_.size() >= capacity_) {
        switch (overflow) {
          case Overflow::kRefuse:
            return Fail(ErrQueueFull);
          case Overflow::kDropOldest:
            while (items_.size() >= capacity_) items_.pop_front();
            break;
          case Overflow::kWait:
            if (!not_full_.wait(lock, ctx.Token(), [&] { return items_.size() < capacity_; })) {
              return Fail(ctx.Err().value_or(ErrContextCanceled));
            }
            break;
        }
      }
      items_.push_back(std::move(item));
    }
    not_empty_.notify_all();
    return {};
  }

  // Removes and returns the oldest item, waiting for one.
  T Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return TakeFront(lock);
  }

  // Like Pop; nullopt when `ctx` ends while the queue is empty. An item already queued
  // is returned even from an ended context.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, ctx.Token(), [&] { return !items_.empty(); })) return std::nullopt;
    return TakeFront(lock);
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
    not_full_.notify_all();
    return true;
  }

  // Returns once the queue is not empty or `ctx` has ended.
  void Wait(const Context& ctx) const {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, ctx.Token(), [&] { return !items_.empty(); });
  }

 private:
  T TakeFront(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_all();
    return item;
  }

  const size_t capacity_;
  const Overflow overflow_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
};

}  // namespace orvel
