#include "tunvex/pkg/tunvex/device/session.h"

#include <sys/socket.h>

#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::device {

std::unique_ptr<Session> Session::New(model::Connection& mqtt, ClientConf conf, std::string id,
                                      const util::Logger& base) {
  util::Logger log = base.WithField("session", conf.profile.token + "/" + id);
  std::string addr = conf.ForwardAddr.empty() ? kDefaultForwardAddr : conf.ForwardAddr;
  auto fd = util::DialTCP(addr);
  if (!fd) {
    log.Errorf("unable to connect to {}, err:{}", addr, fd.error());
    mqtt.ForcePublish({.Topic = model::NExitTopic(conf.profile, id), .QOS = 0, .Retain = false, .Content = {}});
    return nullptr;
  }
  log.Debugf("connected to addr:{} success", addr);
  conf.profile.maxPacketSize = model::EffectiveMaxPacketSize(conf.profile.maxPacketSize);
  std::unique_ptr<Session> s(
      new Session(mqtt, std::move(conf), std::move(id), std::move(addr), std::move(*fd), std::move(log)));
  s->Run();
  s->log_.Infof("created");
  return s;
}

Session::Session(model::Connection& mqtt, ClientConf conf, std::string id, std::string addr, UniqueFd conn,
                 util::Logger log)
    : id_(std::move(id)),
      addr_(std::move(addr)),
      conn_(std::move(conn)),
      mqtt_(mqtt),
      log_(std::move(log)),
      conf_(std::move(conf)) {}

Session::~Session() {
  {
    std::lock_guard guard(lock_);
    if (!exit_) {
      exit_ = true;
      ::shutdown(conn_.get(), SHUT_RDWR);  // wakes the reader
    }
  }
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

void Session::Run() {
  std::lock_guard guard(lock_);
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
  started_ = true;
  log_.Debugf("sendout handler started, chunk size:{}", conf_.profile.maxPacketSize);
}

Status Session::Write(std::string_view data) { return util::WriteAll(conn_.get(), data, addr_); }

void Session::Close() {
  std::lock_guard guard(lock_);
  if (exit_ || !started_) return;
  exit_ = true;
  // Not closed here: the worker may still be writing, and the descriptor's number must
  // not pass to another file while the reader or the worker use it.
  ::shutdown(conn_.get(), SHUT_RDWR);
  reader_.request_stop();
  mqtt_.ForcePublish({.Topic = model::NExitTopic(conf_.profile, id_), .QOS = 0, .Retain = false, .Content = {}});
  log_.Infof("stopped");
}

bool Session::Closed() {
  std::lock_guard guard(lock_);
  return exit_;
}

void Session::ReadLoop(std::stop_token stop) {
  model::Message msg{.Topic = model::D2CTopic(conf_.profile, id_), .QOS = 0, .Retain = false, .Content = {}};
  while (!stop.stop_requested()) {
    // Read straight into the message: a chunk is published without a further copy.
    auto n = util::ReadSome(conn_.get(), msg.Content, static_cast<size_t>(conf_.profile.maxPacketSize), addr_);
    if (Closed() || stop.stop_requested()) break;
    if (!n) {
      log_.Errorf("failed to read, err: {}", n.error());
      break;
    }
    if (*n == 0) {
      log_.Errorf("failed to read, err: EOF");
      break;
    }
    mqtt_.ForcePublish(msg);
  }
  log_.Debugf("sendout handler exited");
  Close();
  log_.Infof("exited");
}

}  // namespace orvel::tunvex::device
