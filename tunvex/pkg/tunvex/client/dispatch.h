// Client mode's downlink: the device's messages, from the connection's incoming queue, to
// the local sessions of the table (ClientSessionMgmt), as device mode's message worker
// does at the other end. A session's data (D2C) is written to its local connection, its
// end (NEXIT) closes it, and the connection's marker of its lost data closes it too: the
// local program sees its connection end (and the device a CEXIT), never a stream with a
// hole. Other topics are ignored.
//
//   conn->SetOnLost([&mgmt](const std::string& topic) { client::CutLostSession(mgmt, topic); });
//   std::jthread dispatcher([&, ctx] {
//     client::Dispatch(ctx, conn->GetClientInComingQueue(), mgmt, log);
//     ...                                  // ctx has ended: the client logs out
//   });
//
// Thread safety: Dispatch runs on one thread, the only reader of its queue;
// CutLostSession may run on any thread and never waits beyond the table's lock.
#pragma once

#include <string>

#include "common/context.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/client/session_mgmt.h"
#include "tunvex/pkg/tunvex/model/connection.h"

namespace orvel::tunvex::client {

// Hands the messages of `in` to the sessions of `mgmt` in order of arrival until `ctx`
// ends; `log` tells of each session closed for lost data.
void Dispatch(const Context& ctx, model::MessageQueue& in, ClientSessionMgmt& mgmt, const util::Logger& log);

// The connection dropped a message of `topic`: when it is a session's data, that session's
// local connection ends at once (ClientSessionMgmt::SessionCut), even while the
// dispatcher is blocked writing to it. For the connection's loss callback.
void CutLostSession(ClientSessionMgmt& mgmt, const std::string& topic);

}  // namespace orvel::tunvex::client
