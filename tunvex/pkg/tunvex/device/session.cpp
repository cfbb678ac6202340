#include "tunvex/pkg/tunvex/device/session.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <utility>

#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::device {

namespace {

bool PublishExitNow(model::Connection& mqtt, const ClientConf& conf, const std::string& id) {
  return mqtt.ForcePublish({.Topic = model::NExitTopic(conf.profile, id), .QOS = 0, .Retain = false, .Content = {}});
}

}  // namespace

void PublishExit(model::Connection& mqtt, const ClientConf& conf, const std::string& id) {
  if (PublishExitNow(mqtt, conf, id) || conf.sockets == nullptr) return;
  conf.sockets->HoldExit(id);
  // The connection may have come back, and sent what was held, between the failure and
  // the hold: then nobody else would send it.
  if (mqtt.IsConnected()) PublishHeldExits(mqtt, conf);
}

void PublishHeldExits(model::Connection& mqtt, const ClientConf& conf) {
  if (conf.sockets == nullptr) return;
  for (const std::string& id : conf.sockets->TakeHeldExits()) {
    if (!PublishExitNow(mqtt, conf, id)) conf.sockets->HoldExit(id);
  }
}

std::unique_ptr<Session> Session::New(model::Connection& mqtt, ClientConf conf, std::string id,
                                      const util::Logger& base, std::chrono::milliseconds dial_timeout) {
  util::Logger log = base.WithField("session", conf.profile.token + "/" + id);
  std::string addr = conf.ForwardAddr.empty() ? kDefaultForwardAddr : conf.ForwardAddr;
  conf.profile.maxPacketSize = model::EffectiveMaxPacketSize(conf.profile.maxPacketSize);
  std::unique_ptr<Session> s(
      new Session(mqtt, std::move(conf), std::move(id), std::move(addr), std::move(log), dial_timeout));
  s->Run();
  return s;
}

Session::Session(model::Connection& mqtt, ClientConf conf, std::string id, std::string addr, util::Logger log,
                 std::chrono::milliseconds dial_timeout)
    : id_(std::move(id)),
      addr_(std::move(addr)),
      mqtt_(mqtt),
      log_(std::move(log)),
      conf_(std::move(conf)),
      dial_timeout_(dial_timeout),
      losses_(conf_.sockets != nullptr ? conf_.sockets->Losses() : 0),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Session::~Session() {
  Abort();
  if (reader_.joinable()) reader_.join();
  if (conf_.sockets != nullptr && conn_.valid()) conf_.sockets->Remove(id_, conn_.get());
}

void Session::Run() {
  std::lock_guard guard(lock_);
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
  started_ = true;
  log_.Debugf("sendout handler started, chunk size:{}", conf_.profile.maxPacketSize);
}

Status Session::Write(std::string_view data) {
  {
    std::lock_guard guard(lock_);
    if (!connected_) {
      // Data of a session that ended before it was connected has nowhere to go.
      if (exit_) return {};
      if (pending_.size() + data.size() <= kMaxPendingBytes) {
        pending_.append(data);
        return {};
      }
    }
  }
  if (!Closed() && !Connected()) {
    log_.Warnf("more than {} bytes came while connecting to {}, session ends", kMaxPendingBytes, addr_);
    Close();
    return {};
  }
  return util::WriteAll(conn_.get(), data, addr_);
}

bool Session::Connected() {
  std::lock_guard guard(lock_);
  return connected_;
}

void Session::Close() {
  std::lock_guard guard(lock_);
  if (exit_ || !started_) return;
  exit_ = true;
  // Not closed here: the worker may still be writing, and the descriptor's number must
  // not pass to another file while the reader or the worker use it. The service sees the
  // end of the stream, a blocked write fails; the reader drains the rest.
  if (conn_.valid()) ::shutdown(conn_.get(), SHUT_WR);
  Wake();
  reader_.request_stop();
  PublishExit(mqtt_, conf_, id_);
  log_.Infof("stopped");
}

void Session::Abort() {
  std::lock_guard guard(lock_);
  exit_ = true;
  aborted_ = true;
  // Wakes the reader, a drain under way and a blocked writer.
  if (conn_.valid()) ::shutdown(conn_.get(), SHUT_RDWR);
  Wake();
  reader_.request_stop();
}

void Session::Wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)::write(wake_.get(), &one, sizeof one);
}

bool Session::DialFailed() {
  std::lock_guard guard(lock_);
  return dial_failed_;
}

bool Session::Closed() {
  std::lock_guard guard(lock_);
  return exit_;
}

bool Session::Connect(std::stop_token stop) {
  auto fd = util::DialTCP(addr_, dial_timeout_, stop);
  if (!fd) {
    {
      std::lock_guard guard(lock_);
      if (exit_) return false;
      // Ended now, so that Close adds no second NEXIT.
      exit_ = true;
      dial_failed_ = true;
      pending_.clear();
    }
    log_.Errorf("unable to connect to {}, err:{}", addr_, fd.error());
    PublishExit(mqtt_, conf_, id_);
    return false;
  }
  log_.Debugf("connected to addr:{} success", addr_);
  bool lost = false;
  {
    std::lock_guard guard(lock_);
    if (exit_) return false;
    conn_ = std::move(*fd);
    lost = conf_.sockets != nullptr && !conf_.sockets->AddUnlessLost(id_, conn_.get(), losses_);
  }
  if (lost) {
    // Data of the session that came while the broker connection was down is gone.
    log_.Warnf("broker connection lost while connecting to {}, session ends", addr_);
    SessionSockets::CutFd(conn_.get());
    Close();
    return false;
  }
  log_.Infof("created");
  // What came meanwhile goes first, in order; the worker writes itself once connected_.
  while (true) {
    std::string chunk;
    {
      std::lock_guard guard(lock_);
      if (pending_.empty()) {
        connected_ = true;
        return true;
      }
      chunk.swap(pending_);
    }
    if (auto st = util::WriteAll(conn_.get(), chunk, addr_); !st) log_.Warnf("net io error, message: {}", st.error());
  }
}

void Session::ReadLoop(std::stop_token stop) {
  if (!Connect(stop)) {
    log_.Debugf("sendout handler exited");
    reader_done_ = true;
    return;
  }
  model::Message msg{.Topic = model::D2CTopic(conf_.profile, id_), .QOS = 0, .Retain = false, .Content = {}};
  bool stream_ended = false;  // the service closed, or its connection failed
  while (!stop.stop_requested()) {
    // Read straight into the message: a chunk is published without a further copy.
    auto n = util::ReadSome(conn_.get(), msg.Content, static_cast<size_t>(conf_.profile.maxPacketSize), addr_,
                            wake_.get());
    if (Closed() || stop.stop_requested()) break;
    if (!n) {
      log_.Errorf("failed to read, err: {}", n.error());
      stream_ended = true;
      break;
    }
    if (*n == 0) {
      log_.Errorf("failed to read, err: EOF");
      stream_ended = true;
      break;
    }
    if (!mqtt_.ForcePublish(msg)) {
      // The client would see the stream go on after a hole: the session ends instead.
      log_.Warnf("failed to send {} bytes, the session ends", *n);
      break;
    }
  }
  log_.Debugf("sendout handler exited");
  Close();
  log_.Infof("exited");
  bool aborted = false;
  {
    std::lock_guard guard(lock_);
    aborted = aborted_;
  }
  // The session ended while the service is still there: it learns of it whether it
  // reads or writes. A connection that ended or was cut closes now, not when the session
  // is let go (a cut one with a reset).
  if (!stream_ended && !aborted) {
    util::DrainEnded(conn_.get());
  } else {
    (void)util::CloseInPlace(conn_.get());
  }
  reader_done_ = true;
}

}  // namespace orvel::tunvex::device
