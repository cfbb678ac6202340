// StateMachine: the agent's current lifecycle state, readable at any time, and a fan-out
// of every change to subscribers. The SDK sets states; the application waits for
// "connected" and mirrors each change into its state file. It holds and announces; it
// does not police transitions: any state may follow any other, and setting the same
// state again is announced again.
//
//   statemachine::StateMachine sm;                 // "init", broadcast thread running
//   auto sub = sm.Subscribe();                     // room for 5 states
//   sm.SetStatus(statemachine::State::kConnected); // prints "State transition: init -> connected"
//   while (auto s = sub->Receive(stop)) Mirror(StateName(*s));
//   // Receive gives nullopt once the channel is closed and drained (or `stop` asked):
//   // a subscriber that falls 5 states behind is dropped and must subscribe again.
//
// A change goes into a status queue (room for 10) without waiting; the broadcast thread
// offers each queued state to every subscriber without waiting. So SetStatus never
// blocks on a subscriber, and a slow subscriber never holds up the others. When the
// status queue is full the change is stored (GetStatus shows it) but never announced.
//
// Thread safety: every operation may be called from any thread. The destructor stops
// and joins the broadcast thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/mutex.h"

namespace orvel::sdk::statemachine {

enum class State : std::uint8_t {
  kInit = 0,
  kPendingApproval = 1,
  kProvisioning = 2,
  kConnecting = 3,
  kConnected = 4,
  kDisconnected = 5,
  kError = 6,
  kDeviceDeleted = 7,
  kEnrollmentNotAccepted = 8,
  kCertificateExpired = 9,
  kRejected = 10,
};

// "init", "pending approval", ..., "rejected"; "unknown" for any other number.
std::string_view StateName(State s);

// One subscriber's channel of states, room for 5. The machine fills and closes it; the
// subscriber reads it.
class Subscription {
 public:
  static constexpr std::size_t kRoom = 5;

  // The next state, waiting for one; nullopt once the channel is closed and everything
  // queued before has been read, or when `stop` is requested.
  std::optional<State> Receive(std::stop_token stop = {}) ORVEL_EXCLUDES(mu_);
  // The next state if one is queued.
  std::optional<State> TryReceive() ORVEL_EXCLUDES(mu_);
  bool Closed() const ORVEL_EXCLUDES(mu_);

 private:
  friend class StateMachine;
  // False when there is no room (or the channel is closed).
  bool TryPush(State s) ORVEL_EXCLUDES(mu_);
  void Close() ORVEL_EXCLUDES(mu_);

  mutable Mutex mu_;
  std::condition_variable_any ready_;
  std::deque<State> queue_ ORVEL_GUARDED_BY(mu_);
  bool closed_ ORVEL_GUARDED_BY(mu_) = false;
};

using Subscriber = std::shared_ptr<Subscription>;

class StateMachine {
 public:
  static constexpr std::size_t kStatusQueueRoom = 10;

  // State "init", no subscribers. With `start_broadcast` false the broadcast thread is
  // held back until StartBroadcast (tests fill the status queue that way).
  explicit StateMachine(bool start_broadcast = true);
  ~StateMachine();
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Stores `s`, prints "State transition: <old> -> <new>" on standard output and queues
  // `s` for the subscribers; with the queue full it prints "Warning: Status channel is
  // full, dropping status: <new>" instead of queueing.
  void SetStatus(State s) ORVEL_EXCLUDES(mu_);
  // The current state's name.
  std::string_view GetStatus() const ORVEL_EXCLUDES(mu_);

  Subscriber Subscribe() ORVEL_EXCLUDES(mu_);
  // Removes and closes `sub` if it is subscribed; otherwise does nothing.
  void Unsubscribe(const Subscriber& sub) ORVEL_EXCLUDES(mu_);

  // Starts the broadcast thread if it is not running yet.
  void StartBroadcast() ORVEL_EXCLUDES(start_mu_);

 private:
  void Broadcast(std::stop_token stop) ORVEL_EXCLUDES(mu_);
  // Removes and closes `sub` when it is still in the set; takes the write lock.
  void Drop(const Subscriber& sub) ORVEL_EXCLUDES(mu_);

  mutable SharedMutex mu_;
  State current_ ORVEL_GUARDED_BY(mu_) = State::kInit;
  std::vector<Subscriber> subscribers_ ORVEL_GUARDED_BY(mu_);

  // Its own lock is taken inside mu_, never around it.
  BoundedQueue<State> status_queue_{kStatusQueueRoom, Overflow::kRefuse};

  Mutex start_mu_;
  // Last member: stopped and joined before the state it reads goes away.
  std::jthread broadcast_ ORVEL_GUARDED_BY(start_mu_);
};

}  // namespace orvel::sdk::statemachine
