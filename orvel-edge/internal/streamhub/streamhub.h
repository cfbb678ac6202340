// The fan-out of core-db's live updates to its server-sent streams. Publishers push
// one-key updates into the hub's Queue (room for 10; a push to a full queue is refused
// and the event lost); the hub's dispatcher takes them one at a time and hands each to
// every registered client that follows its key (or all keys). An update is shared by
// the store and every stream, never copied.
//
//   Hub hub;
//   std::jthread dispatcher([&] { hub.Run(root_ctx); });   // until root_ctx ends
//   auto client = std::make_shared<HubClient>("apiclient", "security/httpserver");
//   hub.Register(client);
//   (void)hub.queue().Push(MakeEvent("security/httpserver", settings));
//   Event e;
//   while (client->Next(w.Done(), 50s, e) != HubClient::Wait::kClosed) ...;  // e->key, e->value
//   hub.Unregister(client);
//   client->Close();
//
// A client's hand-over is bounded: the dispatcher never waits for a stream. A client
// whose stream stops taking objects (its writes stall on a client that does not read)
// overflows its small buffer and is closed, so its stream ends and the others go on.
//
// Thread safety: every operation may be called from any thread; Run runs on one thread.
//
// See also: the audit live stream's hub is pkg/logging/audit/stream_hub.h, built on this
// fan-out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "orvel-edge/internal/streamhub/fanout.h"

namespace orvel::edge::streamhub {

// One key and its value (JSON null: the key was removed); the event {key: value}.
struct Entry {
  std::string key;
  nlohmann::json value;
};
using Event = std::shared_ptr<const Entry>;
Event MakeEvent(std::string key, nlohmann::json value);

// The pending updates.
using Queue = DroppingQueue<Event>;

// One stream's end of the hub.
class HubClient : public Mailbox<Event> {
 public:
  // How many handed-over updates may wait for a stream before it counts as stalled.
  static constexpr size_t kBuffer = 16;

  HubClient(std::string name, std::string key, size_t buffer = kBuffer)
      : Mailbox(buffer), Name(std::move(name)), key_(std::move(key)) {}

  const std::string Name;
  // The one key the stream follows; empty: all keys.
  const std::string& key() const { return key_; }

 private:
  const std::string key_;
};

class Hub {
 public:
  explicit Hub(size_t queue_capacity = Queue::kCapacity) : queue_(queue_capacity) {}

  Queue& queue() { return queue_; }

  void Register(std::shared_ptr<HubClient> client) { clients_.Register(std::move(client)); }
  void Unregister(const std::shared_ptr<HubClient>& client) { clients_.Unregister(client); }
  size_t ClientCount() const { return clients_.Count(); }
  // Closes every registered client, ending their streams (at shutdown).
  void CloseAll() { clients_.CloseAll(); }

  // The dispatcher: until ctx ends, takes each update from the queue and hands it to
  // each client registered at that moment (in registration order) that follows all
  // keys or its key.
  void Run(const Context& ctx);

 private:
  Queue queue_;
  Registry<HubClient> clients_;
};

}  // namespace orvel::edge::streamhub
