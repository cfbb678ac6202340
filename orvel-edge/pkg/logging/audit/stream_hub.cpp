#include "orvel-edge/pkg/logging/audit/stream_hub.h"

#include <algorithm>

#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::audit {
namespace {

const edgef::Logger kLog("audit");

bool Holds(const std::vector<std::string>& list, const std::string& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool Match(const db::Criteria& c, const models::AuditEntry& e) {
  if (!Holds(c.sources, e.source) || !Holds(c.severities, e.severity) || !Holds(c.categories, e.category) ||
      !Holds(c.names, e.name)) {
    return false;
  }
  if (c.messages.empty()) return true;
  return std::any_of(c.messages.begin(), c.messages.end(),
                     [&](const std::string& m) { return e.message.find(m) != std::string::npos; });
}

Status Queue::Push(models::AuditEntry e) {
  {
    std::lock_guard lock(mu_);
    if (data_.size() >= capacity_) return Fail(ErrQueueFull);
    data_.push_back(std::move(e));
  }
  cv_.notify_one();
  return {};
}

std::optional<models::AuditEntry> Queue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.Token(), [&] { return !data_.empty(); })) return std::nullopt;
  models::AuditEntry e = std::move(data_.front());
  data_.pop_front();
  return e;
}

bool HubClient::Offer(const models::AuditEntry& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (pending_.size() >= buffer_) {
      closed_ = true;
      pending_.clear();
    } else {
      pending_.push_back(e);
    }
  }
  cv_.notify_all();
  return !closed();
}

HubClient::Wait HubClient::Next(const Context& ctx, std::chrono::nanoseconds timeout, models::AuditEntry& out) {
  std::unique_lock lock(mu_);
  const bool ready = cv_.wait_for(lock, ctx.Token(), timeout, [&] { return closed_ || !pending_.empty(); });
  if (closed_ || ctx.Done()) return Wait::kClosed;
  if (!ready) return Wait::kTimeout;
  out = std::move(pending_.front());
  pending_.pop_front();
  return Wait::kRecord;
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

void StreamHub::Register(std::shared_ptr<HubClient> client) {
  std::lock_guard lock(mu_);
  clients_.push_back(std::move(client));
}

void StreamHub::Unregister(const std::shared_ptr<HubClient>& client) {
  {
    std::lock_guard lock(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  }
  client->Close();
}

size_t StreamHub::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void StreamHub::Run(const Context& ctx) {
  while (auto e = queue_.Pop(ctx)) {
    std::vector<std::shared_ptr<HubClient>> clients;
    {
      std::lock_guard lock(mu_);
      clients = clients_;
    }
    for (const auto& c : clients) {
      if (c->closed() || !Match(c->criteria(), *e)) continue;
      if (!c->Offer(*e)) kLog.Warn("an audit stream fell behind and is dropped at record {}", e->id);
    }
  }
}

}  // namespace orvel::edge::audit
