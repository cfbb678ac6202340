/*
 * Drives device mode's sessions from the connection's incoming queue. The worker started by Run
 * pops each message, parses its topic and passes it on: a state message makes or removes a Client,
 * data goes through the Client to a Session, an exit closes one. Connection callbacks run beside
 * the worker and act through the shared sockets_, not the client table, so they need no lock on
 * it. Stop has to undo all this in a fixed order, since the worker may be blocked in a write.
 */
#include "tunvex/pkg/tunvex/device/client_mgmt.h"

#include <utility>

#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::device {

ClientMgmt::ClientMgmt(model::Connection& conn, model::DeviceProfile profile, std::string forwardAddr,
                       const util::Logger& base)
    : conn_(conn),
      profile_(std::move(profile)),
      forwardAddr_(std::move(forwardAddr)),
      base_(base),
      log_(base.WithField("origin", "proxy")) {}

ClientMgmt::~ClientMgmt() { Stop(); }

void ClientMgmt::OnConnectInit(model::Connection& client) {
  client.ForcePublish({.Topic = model::NStateTopic(profile_),
                       .QOS = 1,
                       .Retain = true,
                       .Content = model::GetDeviceStatePayload(true, profile_)});
  PublishHeldExits(client, ClientConf{.ForwardAddr = forwardAddr_, .profile = profile_, .sockets = &sockets_});
}

void ClientMgmt::OnDisconnect(model::Connection&) {
  log_.Warnf("broker connection lost, every open session ends");
  // Cutting sockets leaves the sessions in the table; their readers notice the end and finish
  // them.
  sockets_.CutAll();
}

void ClientMgmt::Run() {
  auto [ctx, cancel] = Context::WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
  // The thread holds its own copy of the context, so the loop does not depend on the member ctx_.
  worker_ = std::jthread([this, ctx] {
    InComingMsgWorker(ctx);
    log_.Debugf("incoming message stopped");
  });
  log_.Debugf("incoming message started");
}

void ClientMgmt::OnLost(const std::string& topic) {
  const model::DeviceSideTopic t = model::ParseDeviceSideTopic(topic);
  // Topics of other kinds name no session data, so there is nothing to cut for them.
  if (t.kind == model::DeviceSideTopic::Kind::kData) sockets_.Cut(t.session);
}

// Cancelling first keeps the worker from taking further messages, aborting marks the sessions, and
// the shutdown frees a blocked write. Joining before that shutdown could wait forever.
void ClientMgmt::Stop() {
  cancel_();
  // The sessions know they are aborted before their connections end: no reader takes
  // the end for the service's and publishes a NEXIT.
  {
    std::lock_guard lock(mu_);
    for (auto& [token, client] : clients_) client->Abort();
  }
  sockets_.ShutdownAll();  // a worker blocked writing to a service that does not read
  if (worker_.joinable()) worker_.join();
  // The table is swapped out under the lock but destroyed when this local goes, after the lock is
  // released, so waiting for session readers does not hold mu_.
  std::map<std::string, std::unique_ptr<Client>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(clients_);
  }
}

void ClientMgmt::InComingMsgWorker(const Context& ctx) {
  model::MessageQueue& queue = conn_.GetClientInComingQueue();
  while (!ctx.Done()) {
    std::optional<model::Message> msg = queue.Pop(ctx);
    if (!msg) return;
    const model::DeviceSideTopic t = model::ParseDeviceSideTopic(msg->Topic);
    switch (t.kind) {
      case model::DeviceSideTopic::Kind::kClientState:
        // Content that is neither online nor offline gives no value, and the message is passed
        // over.
        if (const std::optional<bool> online = model::ClientStateOnline(msg->Content)) {
          if (*online) {
            DoLogIn(t.token);
          } else {
            DoLogOut(t.token);
          }
        }
        break;
      case model::DeviceSideTopic::Kind::kData:
        if (msg->Lost) {
          log_.Warnf("session:{} lost data, closing it", t.session);
          // Data and exit messages are looked up under the profile's own token, while state
          // messages carry theirs in the topic. Until that client has logged in, a loss marker or
          // an exit finds nothing and is dropped. Reading the table needs no lock here, as only
          // this thread changes it while it runs.
          if (auto it = clients_.find(profile_.token); it != clients_.end()) it->second->EndSession(t.session);
        } else {
          DoSessionInput(profile_.token, t.session, *msg);
        }
        break;
      case model::DeviceSideTopic::Kind::kExit:
        log_.Infof("session:{} close event", t.session);
        if (auto it = clients_.find(profile_.token); it != clients_.end()) it->second->CloseSession(t.session);
        break;
      case model::DeviceSideTopic::Kind::kIgnored:
        break;
    }
  }
}

void ClientMgmt::DoLogIn(const std::string& token) {
  log_.Infof("login, client: {}", token);
  NewClient(token);
}

void ClientMgmt::NewClient(const std::string& token) {
  std::unique_ptr<Client> previous;
  if (auto it = clients_.find(token); it != clients_.end()) {
    // A new login ends every session of the one before.
    it->second->Close();
    std::lock_guard lock(mu_);
    // `previous` outlives both lock scopes, so the old client is destroyed at the end of the
    // function with mu_ free.
    previous = std::move(it->second);
    clients_.erase(it);
  }
  auto client =
      std::make_unique<Client>(conn_, token, ClientConf{.ForwardAddr = forwardAddr_, .profile = profile_, .sockets = &sockets_}, base_);
  std::lock_guard lock(mu_);
  clients_.emplace(token, std::move(client));
}

void ClientMgmt::DoLogOut(const std::string& token) {
  log_.Infof("remote logout notify, client: {}", token);
  auto it = clients_.find(token);
  if (it == clients_.end()) return;
  it->second->Close();
  std::unique_ptr<Client> gone;  // its sessions' readers are awaited outside the lock
  // Declared after `gone` on purpose of order: locals are destroyed in reverse, so the lock is
  // released before the client is destroyed.
  std::lock_guard lock(mu_);
  gone = std::move(it->second);
  clients_.erase(it);
}

void ClientMgmt::DoSessionInput(const std::string& token, const std::string& id, const model::Message& msg) {
  auto it = clients_.find(token);
  if (it == clients_.end()) {
    log_.Warnf("client:{} is not exist", token);
    return;
  }
  Session* s = it->second->FindOrNewSession(id);
  // The session was ended before it existed, so its late data is dropped without a log line.
  if (s == nullptr) return;
  // A failed write is only logged; the session stays in the table until an exit, a logout or a
  // replacement takes it out.
  if (auto st = s->Write(msg.Content); !st) log_.Warnf("net io error, message: {}", st.error());
}

}  // namespace orvel::tunvex::device
