// The live stream's fan-out: the records of each transaction the audit database
// commits are pushed into the hub's queue as one batch (room for 10 batches; a push to
// a full queue is refused and the batch is not streamed, though it stays stored), and
// the hub's dispatcher hands each batch to every registered stream whose criteria one
// of its records meets; the stream sends those records.
//
//   StreamHub hub;
//   std::jthread dispatcher([&] { hub.Run(service_ctx); });    // until the ctx ends
//   db.SetStreamSink([&](std::span<const models::AuditEntry> recs) { (void)hub.queue().Push(MakeBatch(recs)); });
//   auto client = std::make_shared<HubClient>(criteria);
//   hub.Register(client);
//   Batch b;
//   while (client->Next(w.Done(), 50s, b) != HubClient::Wait::kClosed) ...;  // Match each
//   hub.Unregister(client);
//
// The dispatcher never waits for a stream: each client has a small buffer of its own,
// and a client whose stream stops taking batches (its writes stall on a reader that
// does not read) overflows it and is closed, which ends that stream alone. The others
// go on receiving every record in commit order.
//
// Thread safety: every operation may be called from any thread; Run runs on one thread.
//
// See also: core-db's hub and the shared fan-out are internal/streamhub.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/context.h"
#include "orvel-edge/internal/streamhub/fanout.h"
#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"

namespace orvel::edge::audit {

using streamhub::ErrQueueFull;

// The list filters of a stream: each non-empty list must hold the record's value
// exactly; for messages one element must occur in the record's message (letter case
// significant; an empty element occurs in every message). Paging, order and the
// snapshot bound play no part.
bool Match(const db::Criteria& c, const models::AuditEntry& e);

// The records of one committed transaction, in commit order; shared by every stream.
using Batch = std::shared_ptr<const std::vector<models::AuditEntry>>;
Batch MakeBatch(std::span<const models::AuditEntry> records);

// Batches waiting for the dispatcher.
using Queue = streamhub::DroppingQueue<Batch>;

// One stream's end of the hub.
class HubClient : public streamhub::Mailbox<Batch> {
 public:
  // How many handed-over batches may wait for a stream before it counts as stalled.
  static constexpr size_t kBuffer = 64;

  explicit HubClient(db::Criteria criteria, size_t buffer = kBuffer)
      : Mailbox(buffer), criteria_(std::move(criteria)) {}

  const db::Criteria& criteria() const { return criteria_; }

 private:
  const db::Criteria criteria_;
};

class StreamHub {
 public:
  explicit StreamHub(size_t queue_capacity = Queue::kCapacity) : queue_(queue_capacity) {}

  Queue& queue() { return queue_; }

  // Adds a client at the end of the list.
  void Register(std::shared_ptr<HubClient> client) { clients_.Register(std::move(client)); }
  // Removes every occurrence of the client and closes it.
  void Unregister(const std::shared_ptr<HubClient>& client) {
    clients_.Unregister(client);
    client->Close();
  }
  size_t ClientCount() const { return clients_.Count(); }

  // The dispatcher: until ctx ends, takes each batch from the queue and offers it to
  // every client registered at that moment whose criteria one of its records meets,
  // in list order.
  void Run(const Context& ctx);

 private:
  Queue queue_;
  streamhub::Registry<HubClient> clients_;
};

}  // namespace orvel::edge::audit
