#include "tunvex/pkg/tunvex/client/session.h"

#include <sys/socket.h>

#include <utility>

#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/client/session_mgmt.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::client {

namespace {

model::CommonProfile WithEffectiveMaxPacketSize(model::CommonProfile p) {
  p.maxPacketSize = model::EffectiveMaxPacketSize(p.maxPacketSize);
  return p;
}

}  // namespace

Session::Session(const Context& parent, std::string sid, model::CommonProfile profile, UniqueFd conn,
                 model::Connection& mqttcli, ClientSessionMgmt& mgmt, const util::Logger& base)
    : log_(base.WithField("session", sid)),
      conn_(std::move(conn)),
      mqttcli_(mqttcli),
      sid_(std::move(sid)),
      outTopic_(model::C2DTopic(profile, sid_)),
      profile_(WithEffectiveMaxPacketSize(std::move(profile))),
      remote_(util::PeerAddr(conn_.get())),
      mgmt_(mgmt) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

Session::~Session() {
  Abandon();
  if (reader_.joinable()) reader_.join();
}

void Session::Run() {
  reader_ = std::thread([this] { ReadLoop(); });
}

Status Session::Write(std::string_view data) { return util::WriteAll(conn_.get(), data, remote_); }

bool Session::MarkClosed() {
  std::lock_guard guard(lock_);
  return !std::exchange(closed_, true);
}

void Session::Close() {
  if (!MarkClosed()) return;
  cancel_();
  mqttcli_.ForcePublish({.Topic = model::CExitTopic(profile_, sid_), .QOS = 0, .Retain = false, .Content = {}});
  ::shutdown(conn_.get(), SHUT_RDWR);  // wakes the reader; the descriptor stays ours until the object ends
  mgmt_.Remove(sid_, this);
  log_.Infof("stopped");
}

void Session::Cut() {
  const linger reset{.l_onoff = 1, .l_linger = 0};  // the close then sends a reset
  ::setsockopt(conn_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(conn_.get(), SHUT_RDWR);
}

void Session::Abandon() {
  if (!MarkClosed()) return;
  cancel_();
  ::shutdown(conn_.get(), SHUT_RDWR);
}

void Session::ReadLoop() {
  log_.Debugf("running, chunk size:{}", profile_.maxPacketSize);
  model::Message msg{.Topic = outTopic_, .QOS = 0, .Retain = false, .Content = {}};
  while (!ctx_.Done()) {
    // Read straight into the message: a chunk is published without a further copy.
    auto n = util::ReadSome(conn_.get(), msg.Content, static_cast<size_t>(profile_.maxPacketSize), remote_);
    if (ctx_.Done()) break;
    if (!n) {
      log_.Warnf("failed to receive, err: {}", n.error());
      break;
    }
    if (*n == 0) {
      log_.Infof("disconnected");
      break;
    }
    if (!mqttcli_.ForcePublish(msg)) {
      // The device would see the stream go on after a hole: the session ends instead.
      log_.Warnf("failed to send {} bytes, the session ends", *n);
      break;
    }
  }
  Close();
  reader_done_ = true;
}

}  // namespace orvel::tunvex::client
