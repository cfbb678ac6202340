// Queue: the tunnel's bounded first-in first-out queue of incoming messages. Pushv2
// never waits (a full queue refuses the message), so a producer that must not block (an
// MQTT library callback) can use it; Pop waits for the next message or the end of a
// context.
//
// The ordinary room is bounded twice: by the number of messages and by the bytes they
// hold, so a consumer that falls behind costs at most the byte bound whatever the size
// of each message. Beyond it a little room is kept for control messages (session ends,
// client states, markers of lost data: a few bytes each), so that data filling the queue
// never crowds out the message that ends a session.
//
//   queue::Queue<model::Message> q(1000, 16 << 20);
//   if (auto st = q.Pushv2(msg, msg.Content.size()); !st) ...   // "full"
//   (void)q.Pushv2(end, 0, queue::Room::kReserved);              // a session end
//   while (auto m = q.Pop(ctx)) Handle(*m);                       // nullopt once ctx has ended
//
// Thread safety: safe for any number of concurrent producers and consumers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"

namespace orvel::tunvex::queue {

inline const Error& ErrFull = ErrQueueFull;  // "full"

// Which room a message takes: the ordinary room, bounded in count and bytes, or the room
// kept beyond it for control messages.
enum class Room { kOrdinary, kReserved };

// Control messages that fit beyond the ordinary room.
inline constexpr size_t kReservedMessages = 256;

template <class T>
class Queue {
 public:
  // `capacity` messages (at least one) holding at most `max_bytes` fit in the ordinary
  // room; kReservedMessages more in the reserved one.
  explicit Queue(size_t capacity, size_t max_bytes = std::numeric_limits<size_t>::max())
      : capacity_(std::max<size_t>(capacity, 1)), max_bytes_(max_bytes) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t MaxBytes() const { return max_bytes_; }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Bytes held in the ordinary room.
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // Adds `msg`, which holds `bytes`, without waiting; ErrFull when its room has none
  // left. A single message larger than the byte bound still fits an empty queue, so
  // that the bound never refuses everything.
  [[nodiscard]] Status Pushv2(T msg, size_t bytes = 0, Room room = Room::kOrdinary) {
    {
      std::lock_guard lock(mu_);
      if (!Fits(bytes, room)) return Fail(ErrFull);
      Add(std::move(msg), bytes, room);
    }
    not_empty_.notify_one();
    return {};
  }

  // Adds `msg` to the ordinary room, waiting for room; false when `ctx` ended first (the
  // message is dropped).
  bool Push(T msg, const Context& ctx = {}, size_t bytes = 0) {
    {
      std::unique_lock lock(mu_);
      if (!not_full_.wait(lock, ctx.Token(), [&] { return Fits(bytes, Room::kOrdinary); })) return false;
      Add(std::move(msg), bytes, Room::kOrdinary);
    }
    not_empty_.notify_one();
    return true;
  }

  // The next message; nullopt when `ctx` ended before one came (or had already ended).
  std::optional<T> Pop(const Context& ctx) {
    if (ctx.Done()) return std::nullopt;
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, ctx.Token(), [&] { return !items_.empty(); })) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.room == Room::kOrdinary) {
      --ordinary_;
      bytes_ -= item.bytes;
    }
    lock.unlock();
    not_full_.notify_all();
    return std::move(item.msg);
  }

 private:
  struct Item {
    T msg;
    size_t bytes;
    Room room;
  };

  bool Fits(size_t bytes, Room room) const {
    if (room == Room::kReserved) return items_.size() - ordinary_ < kReservedMessages;
    return ordinary_ < capacity_ && (ordinary_ == 0 || bytes <= max_bytes_ - std::min(bytes_, max_bytes_));
  }
  void Add(T msg, size_t bytes, Room room) {
    if (room == Room::kOrdinary) {
      ++ordinary_;
      bytes_ += bytes;
    }
    items_.push_back(Item{std::move(msg), bytes, room});
  }

  const size_t capacity_;
  const size_t max_bytes_;
  mutable std::mutex mu_;  // guards what follows
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<Item> items_;
  size_t ordinary_ = 0;  // messages in the ordinary room
  size_t bytes_ = 0;     // their bytes
};

}  // namespace orvel::tunvex::queue
