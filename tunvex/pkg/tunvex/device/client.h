// Client: one logged-in remote client of device mode (named by its token) and its open
// sessions, at most one per session identifier.
//
//   device::Client c(conn, token, conf, base);   // "created"
//   device::Session* s = c.FindOrNewSession("1");   // connects on first use
//   c.EndSession("2");                          // data of "2" was lost: NEXIT, no more of it
//   c.CloseSession("1");                        // NEXIT for "1"
//   c.Close();                                  // every session ends, "stopped"
//
// Thread safety: the session table belongs to the message worker; `lock` keeps its
// changes and the making of sessions in one piece, as the session readers run beside it.
// A closed session is kept until its reader has drained its connection, and let go at a
// later change of the table. Destroying a client ends its sessions without a NEXIT.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/device/session.h"
#include "tunvex/pkg/tunvex/model/connection.h"

namespace orvel::tunvex::device {

class Client {
 public:
  // `token` names the client in its log lines; the sessions' topics come from `conf`.
  Client(model::Connection& conn, const std::string& token, ClientConf conf, const util::Logger& base);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The session `id`, or a new one (NewSession) when there is none or its dial failed;
  // nullptr for a session ended by EndSession before it existed.
  Session* FindOrNewSession(const std::string& id);
  // Ends session `id` because some of its data was lost: the service and the remote
  // side see the connection end (NEXIT), never a stream with a hole. The session's
  // later data is dropped until its CEXIT.
  void EndSession(const std::string& id);
  // Ends every session's connection without a word (the process is ending); wakes the
  // worker from a write to a service that does not read.
  void Abort();
  // Makes session `id` afresh (closing one of the same identifier first) and keeps it
  // when it was made.
  Session* NewSession(const std::string& id);
  // Closes session `id` and forgets it; nothing when there is none.
  void CloseSession(const std::string& id);
  // Closes every session; the table ends empty.
  void Close();

  size_t SessionCount() const;

 private:
  // Keeps the closed session `s` until its reader is done, and lets go of those done;
  // under lock_.
  void Retire(std::unique_ptr<Session> s);

  model::Connection& conn_;
  const ClientConf conf_;
  const util::Logger base_;  // for the sessions' loggers
  const util::Logger log_;
  mutable std::mutex lock_;  // over the session table, ended_ and session creation
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  // Closed sessions whose readers may still drain their connections.
  std::vector<std::unique_ptr<Session>> ending_;
  // Sessions ended by EndSession before they existed, until their CEXIT.
  std::set<std::string> ended_;
};

}  // namespace orvel::tunvex::device
