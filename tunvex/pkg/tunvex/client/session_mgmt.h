// ClientSessionMgmt: client mode's table of local sessions, from session identifier
// (the decimal text of the session counter) to Session. The accept loop adds a session
// for each local connection, the downlink dispatcher writes the device's data into them
// and closes them on the device's NEXIT, and each session's reader takes its session out
// of the table when it ends.
//
//   client::ClientSessionMgmt mgmt;
//   client::SessionCounter counter;
//   mgmt.NewSession(ctx, counter.Next(), conf, std::move(accepted), *conn);   // accept loop
//   mgmt.SessionWrite("1", msg.Content);   // dispatcher: D2C for session 1
//   mgmt.SessionClose("1");                // dispatcher: NEXIT for session 1
//   mgmt.Stop();                           // the process is ending: no CEXIT
//
// Thread safety: every member may be called from any thread. The sessions' reader
// threads are joined by this object (the ended ones at each NewSession, the rest at
// Stop or destruction), never by themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/unique_fd.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/client/session.h"
#include "tunvex/pkg/tunvex/model/connection.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::client {

// The session identifiers of one process: 1, 2, ... 999999999, then 1 again.
class SessionCounter {
 public:
  static constexpr uint32_t kLast = 999999999;
  explicit SessionCounter(uint32_t first = 1) : next_(first) {}
  // The current identifier's text; the counter moves on.
  std::string Next();

 private:
  uint32_t next_;
};

class ClientSessionMgmt {
 public:
  // `base` is the logger to which the table ("origin": "sessionMgmt") and each session
  // ("session": its identifier) add their field.
  explicit ClientSessionMgmt(const util::Logger& base = util::LogNew(util::kDebug));
  ~ClientSessionMgmt();
  ClientSessionMgmt(const ClientSessionMgmt&) = delete;
  ClientSessionMgmt& operator=(const ClientSessionMgmt&) = delete;

  // Starts a session for the accepted connection `conn`, its context derived from
  // `ctx`, and keeps it under `sid` (an older entry of that identifier is replaced, not
  // closed); logs "started from:" with the local program's address.
  void NewSession(const Context& ctx, const std::string& sid, const model::CommonProfile& profile, UniqueFd conn,
                  model::Connection& mqttcli);
  // Writes the device's data to session `sid`; "session:%s not found!!" when there is
  // none.
  void SessionWrite(const std::string& sid, std::string_view data);
  // Closes session `sid` (its CEXIT included); nothing but a debug line when there is
  // none.
  void SessionClose(const std::string& sid);
  // Ends every session without a CEXIT and waits for their readers. New sessions are
  // not expected after it.
  void Stop();
  // Data of session `sid` was dropped on its way in: its local connection ends at once
  // after what came before the loss (the session's reader then ends it with its CEXIT),
  // even while the dispatcher is blocked writing to it. Never waits beyond the table's
  // lock.
  void SessionCut(const std::string& sid);

  size_t Count() const;

 private:
  friend class Session;
  // A closing session leaves the table, unless its identifier already names a newer one.
  void Remove(const std::string& sid, const Session* s);
  std::shared_ptr<Session> Find(const std::string& sid) const;

  const util::Logger base_;
  const util::Logger log_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Every session whose reader has not been joined yet, in or out of the table.
  std::vector<std::shared_ptr<Session>> running_;
};

}  // namespace orvel::tunvex::client
