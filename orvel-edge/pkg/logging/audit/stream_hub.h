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
//
// See also: core-db's hub and the shared fan-out are internal/streamhub.
#pragma once

#include <cstddef>
#include <memory>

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

// Records waiting for the dispatcher.
using Queue = streamhub::DroppingQueue<models::AuditEntry>;

// One stream's end of the hub.
class HubClient : public streamhub::Mailbox<models::AuditEntry> {
 public:
  // How many handed-over records may wait for a stream before it counts as stalled.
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

  // The dispatcher: until ctx ends, takes each record from the queue and offers it to
  // every client registered at that moment whose criteria it meets, in list order.
  void Run(const Context& ctx);

 private:
  Queue queue_;
  streamhub::Registry<HubClient> clients_;
};

}  // namespace orvel::edge::audit
