#include "orvel-edge/internal/streamhub/streamhub.h"

#include <algorithm>

#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::streamhub {

namespace {
const edgef::Logger kLog("streamhub");
}  // namespace

Status Queue::Push(Object obj) {
  {
    std::lock_guard lock(mu_);
    if (data_.size() >= capacity_) return Fail(ErrQueueFull);
    data_.push_back(std::move(obj));
  }
  cv_.notify_one();
  return {};
}

std::optional<Object> Queue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.Token(), [&] { return !data_.empty(); })) return std::nullopt;
  Object obj = std::move(data_.front());
  data_.pop_front();
  return obj;
}

size_t Queue::count() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

bool HubClient::Offer(const Object& obj) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (pending_.size() >= buffer_) {
      closed_ = true;
      pending_.clear();
    } else {
      pending_.push_back(obj);
    }
  }
  cv_.notify_all();
  return !closed();
}

HubClient::Wait HubClient::Next(const Context& ctx, std::chrono::nanoseconds timeout, Object& out) {
  std::unique_lock lock(mu_);
  const bool ready = cv_.wait_for(lock, ctx.Token(), timeout, [&] { return closed_ || !pending_.empty(); });
  if (closed_ || ctx.Done()) return Wait::kClosed;
  if (!ready) return Wait::kTimeout;
  out = std::move(pending_.front());
  pending_.pop_front();
  return Wait::kObject;
}

void HubClient::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_.clear();
  }
  cv_.notify_all();
}

bool HubClient::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Hub::Register(std::shared_ptr<HubClient> client) {
  std::lock_guard lock(mu_);
  clients_.push_back(std::move(client));
}

void Hub::Unregister(const std::shared_ptr<HubClient>& client) {
  std::lock_guard lock(mu_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

size_t Hub::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void Hub::CloseAll() {
  std::vector<std::shared_ptr<HubClient>> clients;
  {
    std::lock_guard lock(mu_);
    clients = clients_;
  }
  for (const auto& c : clients) c->Close();
}

void Hub::Run(const Context& ctx) {
  while (auto obj = queue_.Pop(ctx)) {
    if (!obj->is_object()) continue;
    for (const auto& [key, value] : obj->items()) {
      std::vector<std::shared_ptr<HubClient>> clients;
      {
        std::lock_guard lock(mu_);
        clients = clients_;
      }
      for (const auto& c : clients) {
        if (!c->key().empty() && c->key() != key) continue;
        if (!c->Offer(*obj)) kLog.Debug("stream client {} is closed or stalled; update not handed over", c->Name);
      }
    }
  }
}

}  // namespace orvel::edge::streamhub
