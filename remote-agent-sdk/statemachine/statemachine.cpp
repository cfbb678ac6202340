#include "remote-agent-sdk/statemachine/statemachine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace orvel::sdk::statemachine {
namespace {

// One stdio call under the stream's lock, so concurrent lines do not interleave.
void PrintStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view StateName(State s) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "init",  "pending approval", "provisioning",           "connecting",          "connected", "disconnected",
      "error", "device deleted",   "enrollment not accepted", "certificate expired", "rejected",
  };
  auto i = static_cast<std::size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

std::optional<State> Subscription::Receive(std::stop_token stop) {
  MutexLock lock(mu_);
  ready_.wait(mu_, stop, [this]() ORVEL_REQUIRES(mu_) { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  State s = queue_.front();
  queue_.pop_front();
  return s;
}

std::optional<State> Subscription::TryReceive() {
  MutexLock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  State s = queue_.front();
  queue_.pop_front();
  return s;
}

bool Subscription::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool Subscription::TryPush(State s) {
  {
    MutexLock lock(mu_);
    if (closed_ || queue_.size() >= kRoom) return false;
    queue_.push_back(s);
  }
  ready_.notify_one();
  return true;
}

void Subscription::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

StateMachine::StateMachine(bool start_broadcast) {
  if (start_broadcast) StartBroadcast();
}

// The jthread member requests stop and joins; the broadcast wakes from its wait on that.
StateMachine::~StateMachine() = default;

void StateMachine::StartBroadcast() {
  MutexLock lock(start_mu_);
  if (broadcast_.joinable()) return;
  broadcast_ = std::jthread([this](std::stop_token stop) { Broadcast(stop); });
}

void StateMachine::SetStatus(State s) {
  State old;
  bool queued = false;
  {
    WriterMutexLock lock(mu_);
    old = current_;
    current_ = s;
    // Queued under the same lock as the store, so subscribers hear concurrent changes
    // in the order in which they were stored, and the last one heard is GetStatus's.
    queued = status_queue_.Push(s).has_value();
  }
  PrintStdout(fmt::format("State transition: {} -> {}\n", StateName(old), StateName(s)));
  if (!queued) {
    PrintStdout(fmt::format("Warning: Status channel is full, dropping status: {}\n", StateName(s)));
  }
}

std::string_view StateMachine::GetStatus() const {
  ReaderMutexLock lock(mu_);
  return StateName(current_);
}

Subscriber StateMachine::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  WriterMutexLock lock(mu_);
  subscribers_.push_back(sub);
  return sub;
}

void StateMachine::Unsubscribe(const Subscriber& sub) { Drop(sub); }

void StateMachine::Drop(const Subscriber& sub) {
  WriterMutexLock lock(mu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), sub);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  // Invariant: a channel in the set is never closed, so a channel is closed exactly once.
  sub->Close();
}

void StateMachine::Broadcast(std::stop_token stop) {
  std::vector<Subscriber> full;
  for (;;) {
    std::optional<State> next = status_queue_.Pop(stop);
    if (!next) return;
    const State s = *next;
    full.clear();
    {
      ReaderMutexLock lock(mu_);
      for (const Subscriber& sub : subscribers_) {
        if (!sub->TryPush(s)) full.push_back(sub);
      }
    }
    // Dropped after the read lock is released: the fan-out never waits for the write
    // lock while holding the read lock.
    for (const Subscriber& sub : full) Drop(sub);
  }
}

}  // namespace orvel::sdk::statemachine
