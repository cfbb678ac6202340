/*
 * Keeps one client's sessions and moves them through their life. Data finds or makes a session in
 * sessions_; closing takes it out and parks it in ending_ until its reader is done, so the message
 * worker need not wait for a slow drain. An identifier in ended_ blocks new data until
 * CloseSession removes it.
 */
#include "tunvex/pkg/tunvex/device/client.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::device {

Client::Client(model::Connection& conn, const std::string& token, ClientConf conf, const util::Logger& base)
    : conn_(conn), conf_(std::move(conf)), base_(base), log_(base.WithField("client", token)) {
  log_.Infof("created");
}

namespace {

// Sessions remembered as ended before they existed; a client that loses data of more
// at once forgets the oldest.
constexpr size_t kEndedKept = 1024;

}  // namespace

Session* Client::FindOrNewSession(const std::string& id) {
  {
    // The guard ends with this block because NewSession locks the same mutex, which is not
    // recursive.
    std::lock_guard guard(lock_);
    if (ended_.contains(id)) return nullptr;
    if (auto it = sessions_.find(id); it != sessions_.end() && !it->second->DialFailed()) return it->second.get();
  }
  return NewSession(id);
}

void Client::EndSession(const std::string& id) {
  std::lock_guard guard(lock_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    it->second->Close();  // stays until its CEXIT: later data finds it closed
    return;
  }
  if (ended_.size() >= kEndedKept) ended_.erase(ended_.begin());
  ended_.insert(id);
  PublishExit(conn_, conf_, id);
}

void Client::Abort() {
  std::lock_guard guard(lock_);
  for (auto& [id, s] : sessions_) s->Abort();
  for (auto& s : ending_) s->Abort();
}

void Client::Retire(std::unique_ptr<Session> s) {
  // Finished readers are let go only here, so a closed session can stay in ending_ until the next
  // one is made or closed.
  std::erase_if(ending_, [](const std::unique_ptr<Session>& e) { return e->ReaderDone(); });  // joins at once
  if (s) ending_.push_back(std::move(s));
}

Session* Client::NewSession(const std::string& id) {
  std::lock_guard guard(lock_);
  std::unique_ptr<Session> replaced;
  if (auto node = sessions_.extract(id)) {
    node.mapped()->Close();
    replaced = std::move(node.mapped());
  }
  Retire(std::move(replaced));
  return sessions_.emplace(id, Session::New(conn_, conf_, id, base_)).first->second.get();
}

void Client::CloseSession(const std::string& id) {
  std::lock_guard guard(lock_);
  // Done before the lookup, so the identifier is freed even when no session exists for it.
  ended_.erase(id);
  auto node = sessions_.extract(id);
  if (!node) return;
  node.mapped()->Close();
  Retire(std::move(node.mapped()));
}

void Client::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    // The identifiers are copied first: CloseSession takes the lock itself and removes entries
    // from the map.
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
