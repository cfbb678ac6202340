#include "tunvex/pkg/tunvex/device/client.h"

#include <utility>
#include <vector>

namespace orvel::tunvex::device {

Client::Client(model::Connection& conn, const std::string& token, ClientConf conf, const util::Logger& base)
    : conn_(conn), conf_(std::move(conf)), base_(base), log_(base.WithField("client", token)) {
  log_.Infof("created");
}

Session* Client::FindOrNewSession(const std::string& id) {
  {
    std::lock_guard guard(lock_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second.get();
  }
  return NewSession(id);
}

Session* Client::NewSession(const std::string& id) {
  std::unique_ptr<Session> replaced;  // its reader is awaited outside the lock
  std::lock_guard guard(lock_);
  if (auto node = sessions_.extract(id)) {
    node.mapped()->Close();
    replaced = std::move(node.mapped());
  }
  auto s = Session::New(conn_, conf_, id, base_);
  if (!s) return nullptr;
  return sessions_.emplace(id, std::move(s)).first->second.get();
}

void Client::CloseSession(const std::string& id) {
  std::unique_ptr<Session> closed;
  std::lock_guard guard(lock_);
  auto node = sessions_.extract(id);
  if (!node) return;
  node.mapped()->Close();
  closed = std::move(node.mapped());
}

void Client::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const std::string& id : ids) CloseSession(id);
  log_.Infof("stopped");
}

size_t Client::SessionCount() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

}  // namespace orvel::tunvex::device
