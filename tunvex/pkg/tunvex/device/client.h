// Client: one logged-in remote client of device mode (named by its token) and its open
// sessions, at most one per session identifier.
//
//   device::Client c(conn, token, conf, base);   // "created"
//   device::Session* s = c.FindOrNewSession("1");   // connects on first use
//   c.CloseSession("1");                        // NEXIT for "1"
//   c.Close();                                  // every session ends, "stopped"
//
// Thread safety: the session table belongs to the message worker; `lock` keeps its
// changes and the making of sessions in one piece, as the session readers run beside it.
// Destroying a client ends its sessions without a NEXIT.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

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

  // The session `id`, or a new one (NewSession) when there is none; nullptr when it
  // could not be made.
  Session* FindOrNewSession(const std::string& id);
  // Makes session `id` afresh (closing one of the same identifier first) and keeps it
  // when it was made.
  Session* NewSession(const std::string& id);
  // Closes session `id` and forgets it; nothing when there is none.
  void CloseSession(const std::string& id);
  // Closes every session; the table ends empty.
  void Close();

  size_t SessionCount() const;

 private:
  model::Connection& conn_;
  const ClientConf conf_;
  const util::Logger base_;  // for the sessions' loggers
  const util::Logger log_;
  mutable std::mutex lock_;  // over the session table and session creation
  std::map<std::string, std::unique_ptr<Session>> sessions_;
};

}  // namespace orvel::tunvex::device
