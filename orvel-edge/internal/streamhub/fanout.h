// The parts every live-stream hub of the daemon is built from, over the type of what it
// streams: a DroppingQueue that publishers push into without ever waiting, a Mailbox
// per stream that the dispatcher hands items to without ever waiting, and a Registry
// of the streams' mailboxes that hands an item to those of them a hub picks.
//
//   struct Client : Mailbox<Event> { explicit Client(size_t buffer) : Mailbox(buffer) {} };
//   DroppingQueue<Event> queue;
//   Registry<Client> clients;
//   auto client = std::make_shared<Client>(16);
//   clients.Register(client);
//   while (auto e = queue.Pop(ctx)) {                                  // the dispatcher
//     clients.Dispatch(*e, [&](const Client& c) { return Wants(c, *e); },
//                      [&](const Client& c) { /* closed, or has just overflowed */ });
//   }
//   Event e;
//   while (client->Next(ctx, 50s, e) != Client::Wait::kClosed) ...;    // the stream
//
// Losing is the rule on both sides: a push to a full queue is refused (the item is not
// streamed to anyone), and a mailbox whose stream lets it fill up is closed (its stream
// ends; the others go on). So one slow reader never stalls a publisher or another stream.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"

namespace orvel::edge::streamhub {

inline const Error& ErrQueueFull = orvel::ErrQueueFull;  // "full"

// What waits for the dispatcher, first in first out: a BoundedQueue that refuses when
// full.
template <typename T>
class DroppingQueue : public BoundedQueue<T> {
 public:
  static constexpr size_t kCapacity = 10;

  explicit DroppingQueue(size_t capacity = kCapacity) : BoundedQueue<T>(capacity, Overflow::kRefuse) {}

  size_t count() const { return this->Count(); }
};

// One stream's end of a hub: the items handed over and not yet taken by the stream.
template <typename T>
class Mailbox {
 public:
  using Item = T;

  // `buffer`: how many handed-over items may wait before the stream counts as stalled.
  explicit Mailbox(size_t buffer) : buffer_(buffer) {}

  // Dispatcher side: hands `item` over without waiting. False when the mailbox is
  // closed; one whose buffer is full is closed here.
  bool Offer(const T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (pending_.size() >= buffer_) {
        closed_ = true;
        pending_.clear();
      } else {
        pending_.push_back(item);
      }
    }
    cv_.notify_all();
    return !closed();
  }

  enum class Wait { kItem, kTimeout, kClosed };
  // Stream side: the next item (kItem, into `out`), kTimeout when `timeout` passed
  // without one, kClosed when the mailbox was closed or ctx ended.
  Wait Next(const Context& ctx, std::chrono::nanoseconds timeout, T& out) {
    std::unique_lock lock(mu_);
    const bool ready = cv_.wait_for(lock, ctx.Token(), timeout, [&] { return closed_ || !pending_.empty(); });
    if (closed_ || ctx.Done()) return Wait::kClosed;
    if (!ready) return Wait::kTimeout;
    out = std::move(pending_.front());
    pending_.pop_front();
    return Wait::kItem;
  }

  // Ends the hand-over; items not yet taken are lost for this stream alone.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending_.clear();
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const size_t buffer_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> pending_;
  bool closed_ = false;
};

// The streams a hub feeds, in registration order. `Client` is a Mailbox (or derives
// from one) and carries what the hub picks its streams by.
template <typename Client>
class Registry {
 public:
  using Item = typename Client::Item;

  // Adds a client at the end of the list.
  void Register(std::shared_ptr<Client> client) {
    std::lock_guard lock(mu_);
    clients_.push_back(std::move(client));
  }

  // Removes every occurrence of the client; it stays open.
  void Unregister(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

  // Closes every registered client, ending their streams.
  void CloseAll() {
    for (const auto& c : Snapshot()) c->Close();
  }

  // Offers `item` to each client registered at this moment, in list order, for which
  // `wants(client)` holds; `refused(client)` hears of each that was closed or has just
  // overflowed. Both run without the registry's lock, so they may take the client's.
  template <typename Wants, typename Refused>
  void Dispatch(const Item& item, Wants&& wants, Refused&& refused) {
    for (const auto& c : Snapshot()) {
      if (!wants(std::as_const(*c))) continue;
      if (!c->Offer(item)) refused(std::as_const(*c));
    }
  }

 private:
  std::vector<std::shared_ptr<Client>> Snapshot() const {
    std::lock_guard lock(mu_);
    return clients_;
  }

  mutable std::mutex mu_;  // guards clients_
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace orvel::edge::streamhub
