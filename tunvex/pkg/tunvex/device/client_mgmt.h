// ClientMgmt: device mode's side of the tunnel sessions. One worker takes every message
// of the data and control subscriptions in order of arrival: client states log clients
// in and out, C2D data opens a session on first use and is written to its TCP
// connection, CEXIT ends a session, and the connection's marker of lost C2D data ends
// that session (NEXIT) rather than let its stream go on with a hole. After each
// connection to the broker it announces the device as "connected" (retained), before the
// subscriptions are made, followed by the sessions' NEXITs that could not go out while
// the connection was down. A lost connection ends every connected session at once: the
// data in flight meanwhile is gone, so their streams would go on with a hole.
//
//   device::ClientMgmt mgmt(*conn, profile, conf.forwardAddr);
//   conn->Start([&](model::Connection& c) { mgmt.OnConnectInit(c); },
//               [&](model::Connection& c) { mgmt.OnDisconnect(c); });
//   mgmt.Run();
//   ...
//   mgmt.Stop();   // before the connection goes away: sessions publish through it
//
// Thread safety: OnConnectInit, OnDisconnect and OnLost may run on any thread; Run and Stop belong to the owner.
// Only the worker changes the client table; Stop reaches into it under `mu_` to end the
// sessions' connections before it waits for the worker.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/device/client.h"
#include "tunvex/pkg/tunvex/model/connection.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::device {

class ClientMgmt {
 public:
  // `base` is the logger to which each part adds its field ("origin", "client",
  // "session").
  ClientMgmt(model::Connection& conn, model::DeviceProfile profile, std::string forwardAddr,
             const util::Logger& base = util::LogNew(util::kDebug));
  ~ClientMgmt();
  ClientMgmt(const ClientMgmt&) = delete;
  ClientMgmt& operator=(const ClientMgmt&) = delete;

  // Publishes the device state "connected" on the NSTATE topic (QoS 1, retained), then
  // the NEXITs held while the connection was down.
  void OnConnectInit(model::Connection& client);
  // The broker connection was lost: every connected session's TCP connection is cut (the
  // service sees a reset); each session's reader then ends it, and its NEXIT, which cannot
  // be published now, is held for the next connection. Never waits.
  void OnDisconnect(model::Connection& client);
  // Starts the message worker.
  void Run();
  // The connection dropped data of the session of `topic` (C2D): its TCP connection is
  // cut at once, so that its reader ends it (NEXIT) even while the worker is blocked
  // writing to it; the marker that follows in the queue finds it ended. Runs on the MQTT
  // network thread and never waits.
  void OnLost(const std::string& topic);
  // Ends the worker, then every client and session without a word to the remote side:
  // the process is ending. The sessions' connections are shut down first, so a worker
  // writing to a service that does not read is freed at once. Called again, or without
  // Run, it does what is left.
  void Stop();

 private:
  void InComingMsgWorker(const Context& ctx);
  void DoLogIn(const std::string& token);
  void DoLogOut(const std::string& token);
  void DoSessionInput(const std::string& token, const std::string& id, const model::Message& msg);
  void NewClient(const std::string& token);

  // Lock order: mu_, then a client's lock. The worker holds it only to change the table.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Client>> clients_;
  model::Connection& conn_;
  Context ctx_;
  Context::CancelFunc cancel_;
  const model::DeviceProfile profile_;
  const std::string forwardAddr_;
  const util::Logger base_;
  const util::Logger log_;
  SessionSockets sockets_;
  std::jthread worker_;
};

}  // namespace orvel::tunvex::device
