// The live stream's fan-out: every record the audit database stores is pushed into the
// hub's queue (room for 10; a push to a full queue is refused and the record is not
// streamed, though it stays stored), and the hub's dispatcher hands each record to
// every registered stream whose criteria it meets.
//
//   StreamHub hub;
//   std::jthread dispatcher([&] { hub.Run(service_ctx); });    // until the ctx ends
//   db.SetStreamSink([&](const models::AuditEntry& e) { (void)hub.queue().Push(e); });
//   auto client = std::make_shared<HubClient>(criteria);
//   hub.Register(client);
//   models::AuditEntry e;
//   while (client->Next(w.Done(), 50s, e) != HubClient::Wait::kClosed) ...;
//   hub.Unregister(client);
//
// The dispatcher never waits for a stream: each client has a small buffer of its own,
// and a client whose stream stops taking records (its writes stall on a reader that
// does not read) overflows it and is closed, which ends that stream alone. The others
// go on receiving every record in storing order.
//
// Thread safety: every operation may be called from any thread; Run runs on one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"

namespace orvel::edge::audit {

inline const Error ErrQueueFull = Error::New("full");

// The list filters of a stream: each non-empty list must hold the record's value
// exactly; for messages one element must occur in the record's message (letter case
// significant; an empty element occurs in every message). Paging, order and the
// snapshot bound play no part.
bool Match(const db::Criteria& c, const models::AuditEntry& e);

// Records waiting for the dispatcher, first in first out.
class Queue {
 public:
  static constexpr size_t kCapacity = 10;

  explicit Queue(size_t capacity = kCapacity) : capacity_(capacity) {}

  // Adds without waiting; ErrQueueFull when `capacity` records wait.
  [[nodiscard]] Status Push(models::AuditEntry e);
  // Waits for the next record; nullopt once ctx has ended.
  std::optional<models::AuditEntry> Pop(const Context& ctx);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<models::AuditEntry> data_;
};

// One stream's end of the hub.
class HubClient {
 public:
  // How many handed-over records may wait for a stream before it counts as stalled.
  static constexpr size_t kBuffer = 64;

  explicit HubClient(db::Criteria criteria, size_t buffer = kBuffer)
      : criteria_(std::move(criteria)), buffer_(buffer) {}

  const db::Criteria& criteria() const { return criteria_; }

  // Dispatcher side: hands `e` over without waiting. False when the client is closed;
  // a client whose buffer is full is closed here.
  bool Offer(const models::AuditEntry& e);

  enum class Wait { kRecord, kTimeout, kClosed };
  // Stream side: the next record (kRecord, into `out`), kTimeout when `timeout` passed
  // without one, kClosed when the client was closed or ctx ended.
  Wait Next(const Context& ctx, std::chrono::nanoseconds timeout, models::AuditEntry& out);

  // Ends the hand-over; records not yet taken are lost for this client alone.
  void Close();
  bool closed() const;

 private:
  const db::Criteria criteria_;
  const size_t buffer_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<models::AuditEntry> pending_;
  bool closed_ = false;
};

class StreamHub {
 public:
  explicit StreamHub(size_t queue_capacity = Queue::kCapacity) : queue_(queue_capacity) {}

  Queue& queue() { return queue_; }

  // Adds a client at the end of the list.
  void Register(std::shared_ptr<HubClient> client);
  // Removes every occurrence of the client and closes it.
  void Unregister(const std::shared_ptr<HubClient>& client);
  size_t ClientCount() const;

  // The dispatcher: until ctx ends, takes each record from the queue and offers it to
  // every client registered at that moment whose criteria it meets, in list order.
  void Run(const Context& ctx);

 private:
  Queue queue_;
  mutable std::mutex mu_;  // guards clients_
  std::vector<std::shared_ptr<HubClient>> clients_;
};

}  // namespace orvel::edge::audit
