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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace orvel::edge::streamhub {

// A map from key to value: the unit of an update and of an event.
using Object = nlohmann::json;

inline const Error ErrQueueFull = Error::New("full");

// The pending updates, first in first out.
class Queue {
 public:
  static constexpr size_t kCapacity = 10;

  explicit Queue(size_t capacity = kCapacity) : capacity_(capacity) {}

  // Adds without waiting; ErrQueueFull when `capacity` objects wait.
  [[nodiscard]] Status Push(Object obj);
  // Waits for the next object; nullopt once ctx has ended.
  std::optional<Object> Pop(const Context& ctx);
  size_t count() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Object> data_;
};

// One stream's end of the hub.
class HubClient {
 public:
  // How many handed-over objects may wait for a stream before it counts as stalled.
  static constexpr size_t kBuffer = 16;

  HubClient(std::string name, std::string key, size_t buffer = kBuffer)
      : Name(std::move(name)), key_(std::move(key)), buffer_(buffer) {}

  const std::string Name;
  const std::string& key() const { return key_; }

  // Dispatcher side: hands `obj` over. False when the client is closed; a client whose
  // buffer is full is closed here.
  bool Offer(const Object& obj);

  enum class Wait { kObject, kTimeout, kClosed };
  // Stream side: the next object (kObject, into `out`), kTimeout when `timeout` passed
  // without one, kClosed when the client was closed or ctx ended.
  Wait Next(const Context& ctx, std::chrono::nanoseconds timeout, Object& out);

  // Ends the hand-over; objects not yet taken are lost for this client alone.
  void Close();
  bool closed() const;

 private:
  const std::string key_;
  const size_t buffer_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Object> pending_;
  bool closed_ = false;
};

class Hub {
 public:
  explicit Hub(size_t queue_capacity = Queue::kCapacity) : queue_(queue_capacity) {}

  Queue& queue() { return queue_; }

  void Register(std::shared_ptr<HubClient> client);
  void Unregister(const std::shared_ptr<HubClient>& client);
  size_t ClientCount() const;
  // Closes every registered client, ending their streams (at shutdown).
  void CloseAll();

  // The dispatcher: until ctx ends, takes each object from the queue and, for each of
  // its keys and each client registered at that moment (in registration order), hands
  // it to the client when the client follows all keys or that key.
  void Run(const Context& ctx);

 private:
  Queue queue_;
  mutable std::mutex mu_;  // guards clients_
  std::vector<std::shared_ptr<HubClient>> clients_;
};

}  // namespace orvel::edge::streamhub
