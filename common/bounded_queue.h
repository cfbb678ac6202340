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
// Two options bound it further. A byte bound (`max_bytes`) limits the bytes the queued
// items hold, as their producers count them, so a consumer that falls behind costs at
// most that much whatever the size of each item; one item larger than the bound still
// fits an empty queue, so the bound never refuses everything. A reserved room
// (`reserved`) keeps that many places beyond both bounds for items pushed to
// Room::kReserved (control messages: a session's end), which data filling the ordinary
// room never crowds out; the reserved room refuses when it is full, whatever the rule.
//
//   BoundedQueue<Msg> q(1000, Overflow::kRefuse, {.max_bytes = 16 << 20, .reserved = 256});
//   (void)q.Push(std::move(data), data_bytes);                 // ordinary room
//   (void)q.Push(std::move(end), 0, Room::kReserved);          // a session end
//
// Every wait wakes on a push, on room being made and on the end of the context it was
// given. Thread safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/text_forms.h"

namespace orvel {

// A full queue whose rule is kRefuse.
inline const Error ErrQueueFull = Error::New("full");

enum class Overflow { kRefuse, kDropOldest, kWait };

// Which room an item takes: the ordinary one, bounded in count and bytes, or the room
// reserved beyond it.
enum class Room { kOrdinary, kReserved };

struct BoundedQueueOptions {
  size_t max_bytes = std::numeric_limits<size_t>::max();  // bytes the ordinary room holds
  size_t reserved = 0;                                   // places of the reserved room
};

template <class T>
class BoundedQueue {
 public:
  // At least one item fits the ordinary room.
  BoundedQueue(size_t capacity, Overflow overflow, BoundedQueueOptions options = {})
      : capacity_(std::max<size_t>(capacity, 1)), overflow_(overflow), options_(options) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t MaxBytes() const { return options_.max_bytes; }

  // Items queued in both rooms.
  size_t Count() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Bytes held in the ordinary room.
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // Appends `item` by the queue's own rule. Errors: ErrQueueFull (kRefuse); the
  // context's error when it ends before there is room (kWait), the item then dropped.
  [[nodiscard]] Status Push(T item, const Context& ctx = {}) { return Push(std::move(item), overflow_, ctx); }

  // Appends `item`, which holds `bytes`, to `room` by the queue's own rule.
  [[nodiscard]] Status Push(T item, size_t bytes, Room room, const Context& ctx = {}) {
    return Add(std::move(item), bytes, room, overflow_, ctx);
  }

  // Appends `item` by the rule `overflow`, for an owner that uses several.
  [[nodiscard]] Status Push(T item, Overflow overflow, const Context& ctx = {}, size_t bytes = 0) {
    return Add(std::move(item), bytes, Room::kOrdinary, overflow, ctx);
  }

  // Removes and returns the oldest item, waiting for one.
  T Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return TakeFront(lock);
  }

  // Like Pop; nullopt when `ctx` ends while the queue is empty. An item already queued
  // is returned even from an ended context.
  std::optional<T> Pop(const Context& ctx) { return Pop(ctx.Token()); }

  // Like Pop; nullopt when `stop` is requested while the queue is empty.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return TakeFront(lock);
  }

  // The oldest item, left in place; nullopt when empty.
  std::optional<T> Top() const {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.front().item;
  }

  // Removes the first item equal to `item`, if one is still queued; false otherwise.
  bool Remove(const T& item) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(items_.begin(), items_.end(), [&](const Slot& s) { return s.item == item; });
      if (it == items_.end()) return false;
      Forget(*it);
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
  struct Slot {
    T item;
    size_t bytes;
    Room room;
  };

  Status Add(T item, size_t bytes, Room room, Overflow overflow, const Context& ctx) {
    {
      std::unique_lock lock(mu_);
      if (room == Room::kReserved) {
        if (items_.size() - ordinary_ >= options_.reserved) return Fail(ErrQueueFull);
      } else if (!Fits(bytes)) {
        switch (overflow) {
          case Overflow::kRefuse:
            return Fail(ErrQueueFull);
          case Overflow::kDropOldest:
            DropOldestOrdinary(bytes);
            break;
          case Overflow::kWait:
            if (!not_full_.wait(lock, ctx.Token(), [&] { return Fits(bytes); })) {
              return Fail(ctx.Err().value_or(ErrContextCanceled));
            }
            break;
        }
      }
      if (room == Room::kOrdinary) {
        ++ordinary_;
        bytes_ += bytes;
      }
      items_.push_back(Slot{std::move(item), bytes, room});
    }
    not_empty_.notify_all();
    return {};
  }

  // Whether an item of `bytes` fits the ordinary room.
  bool Fits(size_t bytes) const {
    return ordinary_ < capacity_ && (ordinary_ == 0 || bytes <= options_.max_bytes - std::min(bytes_, options_.max_bytes));
  }

  void DropOldestOrdinary(size_t bytes) {
    for (auto it = items_.begin(); it != items_.end() && !Fits(bytes);) {
      if (it->room != Room::kOrdinary) {
        ++it;
        continue;
      }
      Forget(*it);
      it = items_.erase(it);
    }
  }

  void Forget(const Slot& s) {
    if (s.room != Room::kOrdinary) return;
    --ordinary_;
    bytes_ -= s.bytes;
  }

  T TakeFront(std::unique_lock<std::mutex>& lock) {
    Slot s = std::move(items_.front());
    items_.pop_front();
    Forget(s);
    lock.unlock();
    not_full_.notify_all();
    return std::move(s.item);
  }

  const size_t capacity_;
  const Overflow overflow_;
  const BoundedQueueOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<Slot> items_;
  size_t ordinary_ = 0;  // items in the ordinary room
  size_t bytes_ = 0;     // their bytes
};

}  // namespace orvel
