// The fan-out of core-db's live updates to its server-sent streams. Publishers push
// one-key update objects into the hub's Queue (room for 10; a push to a full queue is
// refused and the event lost); the hub's dispatcher takes them one at a time and hands
// each to every registered client that follows its key (or all keys).
//
//   Hub hub;
//   std::jthread dispatcher([&] { hub.Run(root_ctx); });   // until root_ctx ends
//   auto client = std::make_shared<HubClient>("apiclient", "security/httpserver");
//   hub.Register(client);
//   nlohmann::json obj;
//   while (client->Next(w.Done(), 50s, obj) != HubClient::Wait::kClosed) ...;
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

// A map from key to value: the unit of an update and of an event.
using Object = nlohmann::json;

// The pending updates.
using Queue = DroppingQueue<Object>;

// One stream's end of the hub.
class HubClient : public Mailbox<Object> {
 public:
  // How many handed-over objects may wait for a stream before it counts as stalled.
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

  // The dispatcher: until ctx ends, takes each object from the queue and, for each of
  // its keys and each client registered at that moment (in registration order), hands
  // it to the client when the client follows all keys or that key.
  void Run(const Context& ctx);

 private:
  Queue queue_;
  Registry<HubClient> clients_;
};

}  // namespace orvel::edge::streamhub
