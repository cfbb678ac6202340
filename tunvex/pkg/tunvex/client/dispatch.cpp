/*
 * Routes queued device messages to local sessions by the kind and session parsed from their topic.
 * Dispatch takes them one by one until Pop yields nothing; CutLostSession bypasses the queue, so a
 * loss can interrupt a blocked write.
 */
#include "tunvex/pkg/tunvex/client/dispatch.h"

#include <optional>

#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::client {

void Dispatch(const Context& ctx, model::MessageQueue& in, ClientSessionMgmt& mgmt, const util::Logger& log) {
  while (std::optional<model::Message> msg = in.Pop(ctx)) {
    const model::ClientSideTopic t = model::ParseClientSideTopic(msg->Topic);
    if (t.kind == model::ClientSideTopic::Kind::kExit) {
      mgmt.SessionClose(t.session);
    } else if (t.kind == model::ClientSideTopic::Kind::kData && msg->Lost) {
      log.Warnf("session:{} lost data, closing it", t.session);
      // Tested before the plain data branch, since a loss marker carries a data topic too.
      mgmt.SessionClose(t.session);
    } else if (t.kind == model::ClientSideTopic::Kind::kData) {
      mgmt.SessionWrite(t.session, msg->Content);
    }
  }
}

void CutLostSession(ClientSessionMgmt& mgmt, const std::string& topic) {
  const model::ClientSideTopic t = model::ParseClientSideTopic(topic);
  if (t.kind == model::ClientSideTopic::Kind::kData) mgmt.SessionCut(t.session);
}

}  // namespace orvel::tunvex::client
