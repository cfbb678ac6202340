// Queue: the tunnel's bounded first-in first-out queue of incoming messages; a
// BoundedQueue (common/bounded_queue.h) with a byte bound and a reserved room, under the
// names the tunnel uses. Pushv2 never waits (a full queue refuses the message), so a
// producer that must not block (an MQTT library callback) can use it; Pop waits for the
// next message or the end of a context.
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

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"

namespace orvel::tunvex::queue {

inline const Error& ErrFull = ErrQueueFull;  // "full"

using orvel::Room;

// Control messages that fit beyond the ordinary room.
inline constexpr size_t kReservedMessages = 256;

template <class T>
class Queue : private BoundedQueue<T> {
 public:
  // `capacity` messages (at least one) holding at most `max_bytes` fit in the ordinary
  // room; kReservedMessages more in the reserved one.
  explicit Queue(size_t capacity, size_t max_bytes = std::numeric_limits<size_t>::max())
      : BoundedQueue<T>(capacity, Overflow::kRefuse, {.max_bytes = max_bytes, .reserved = kReservedMessages}) {}

  using BoundedQueue<T>::Capacity;
  using BoundedQueue<T>::MaxBytes;
  using BoundedQueue<T>::Count;
  using BoundedQueue<T>::Bytes;

  // Adds `msg`, which holds `bytes`, without waiting; ErrFull when its room has none
  // left. A single message larger than the byte bound still fits an empty queue.
  [[nodiscard]] Status Pushv2(T msg, size_t bytes = 0, Room room = Room::kOrdinary) {
    return BoundedQueue<T>::Push(std::move(msg), bytes, room);
  }

  // Adds `msg` to the ordinary room, waiting for room; false when `ctx` ended first (the
  // message is dropped).
  bool Push(T msg, const Context& ctx = {}, size_t bytes = 0) {
    return BoundedQueue<T>::Push(std::move(msg), Overflow::kWait, ctx, bytes).has_value();
  }

  // The next message; nullopt when `ctx` ended before one came (or had already ended).
  std::optional<T> Pop(const Context& ctx) {
    if (ctx.Done()) return std::nullopt;
    return BoundedQueue<T>::Pop(ctx);
  }
};

}  // namespace orvel::tunvex::queue
