#include "tunvex/pkg/tunvex/client/session.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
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
  // The program sees the end of the stream, a blocked Write fails; the reader drains the
  // rest. The descriptor stays ours until the object ends.
  ::shutdown(conn_.get(), SHUT_WR);
  Wake();
  mgmt_.Remove(sid_, this);
  log_.Infof("stopped");
}

void Session::Cut() {
  ::shutdown(conn_.get(), SHUT_WR);
  Wake();
}

void Session::Abandon() {
  abandoned_ = true;
  MarkClosed();
  cancel_();
  ::shutdown(conn_.get(), SHUT_RDWR);  // also ends a drain under way
  Wake();
}

void Session::Wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)::write(wake_.get(), &one, sizeof one);
}

void Session::ReadLoop() {
  log_.Debugf("running, chunk size:{}", profile_.maxPacketSize);
  model::Message msg{.Topic = outTopic_, .QOS = 0, .Retain = false, .Content = {}};
  bool stream_ended = false;  // the program closed, or its connection failed
  while (!ctx_.Done()) {
    // Read straight into the message: a chunk is published without a further copy.
    auto n = util::ReadSome(conn_.get(), msg.Content, static_cast<size_t>(profile_.maxPacketSize), remote_,
                            wake_.get());
    if (ctx_.Done()) break;
    if (!n) {
      if (n.error().Is(util::ErrWoken)) break;  // cut: closed and drained below
      log_.Warnf("failed to receive, err: {}", n.error());
      stream_ended = true;
      break;
    }
    if (*n == 0) {
      log_.Infof("disconnected");
      stream_ended = true;
      break;
    }
    if (!mqttcli_.ForcePublish(msg)) {
      // The device would see the stream go on after a hole: the session ends instead.
      log_.Warnf("failed to send {} bytes, the session ends", *n);
      break;
    }
  }
  Close();
  // The session ended while the program is still there: it learns of it whether it
  // reads or writes.
  if (!stream_ended && !abandoned_) util::DrainEnded(conn_.get());
  reader_done_ = true;
}

}  // namespace orvel::tunvex::client
