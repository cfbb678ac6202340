/*
 * Keeps client sessions in two collections: a table by identifier for lookups, and a list that
 * holds each session until its reader can be joined. A closing session leaves the table through
 * Remove, while the list keeps it alive. Both share one mutex, which is not held while sessions
 * write, close or are joined.
 */
#include "tunvex/pkg/tunvex/client/session_mgmt.h"

#include <algorithm>
#include <utility>

namespace orvel::tunvex::client {

std::string SessionCounter::Next() {
  const uint32_t id = next_;
  // For example, 999999998 is followed by 999999999, and that by 1.
  next_ = id >= kLast ? 1 : id + 1;
  return std::to_string(id);
}

ClientSessionMgmt::ClientSessionMgmt(const util::Logger& base)
    : base_(base), log_(base.WithField("origin", "sessionMgmt")) {}

ClientSessionMgmt::~ClientSessionMgmt() { Stop(); }

void ClientSessionMgmt::NewSession(const Context& ctx, const std::string& sid, const model::CommonProfile& profile,
                                   UniqueFd conn, model::Connection& mqttcli) {
  auto s = std::make_shared<Session>(ctx, sid, profile, std::move(conn), mqttcli, *this, base_);
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lock(mu_);
    // The sessions whose readers have ended are joined here, outside the lock.
    auto done = std::stable_partition(running_.begin(), running_.end(), [](const auto& r) { return !r->ReaderDone(); });
    ended.assign(std::make_move_iterator(done), std::make_move_iterator(running_.end()));
    running_.erase(done, running_.end());
    // In the table before its reader runs: a session that ends at once still leaves it.
    sessions_[sid] = s;
    // This reference outlives the table's, so a reader that removes its own session doesn't
    // destroy it and join itself.
    running_.push_back(s);
  }
  s->Run();
  base_.WithField("session", sid).Infof("started from: {}", s->remote());
}

std::shared_ptr<Session> ClientSessionMgmt::Find(const std::string& sid) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

void ClientSessionMgmt::SessionWrite(const std::string& sid, std::string_view data) {
  // The shared pointer keeps the session alive without the lock, so a blocked write doesn't stop
  // SessionCut from finding it.
  std::shared_ptr<Session> s = Find(sid);
  if (!s) {
    log_.Errorf("session:{} not found!!", sid);
    return;
  }
  if (auto st = s->Write(data); !st) log_.Errorf("failed to write data to session:{}, err:{}", sid, st.error());
}

void ClientSessionMgmt::SessionClose(const std::string& sid) {
  std::shared_ptr<Session> s = Find(sid);
  if (!s) {
    log_.Debugf("session:{} not found!!", sid);
    return;
  }
  s->Close();
}

void ClientSessionMgmt::SessionCut(const std::string& sid) {
  if (std::shared_ptr<Session> s = Find(sid)) s->Cut();
}

void ClientSessionMgmt::Remove(const std::string& sid, const Session* s) {
  std::shared_ptr<Session> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  // Compared by pointer, because a replaced session may close after a newer one has taken its
  // identifier.
  if (it != sessions_.end() && it->second.get() == s) {
    gone = std::move(it->second);
    sessions_.erase(it);
  }
}

void ClientSessionMgmt::Stop() {
  std::vector<std::shared_ptr<Session>> all;
  std::map<std::string, std::shared_ptr<Session>> table;
  {
    std::lock_guard lock(mu_);
    all.swap(running_);
    table.swap(sessions_);
  }
  // Every session is abandoned before the first join, so the readers wind down together. The lock
  // is already released, as a reader inside Close may still need it for Remove.
  for (const auto& s : all) s->Abandon();
  // The readers are joined as the last references go.
}

size_t ClientSessionMgmt::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace orvel::tunvex::client
