#include "tunvex/pkg/tunvex/device/session.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "common/text_forms.h"
#include "tunvex/pkg/tunvex/model/topic.h"
#include "tunvex/pkg/tunvex/mqtt/tls.h"

namespace orvel::tunvex::device {
namespace {

// The largest single read. One read of a TCP connection seldom returns more, message
// boundaries carry no meaning, and a session must not ask for the memory of a chunk
// size meant as "no limit" (2 GiB would end the process on a small device).
constexpr size_t kLargestRead = 1 << 20;

// A TCP connection to "host:port" (an empty host: this machine), trying each address
// of the name in turn; the system's own connect time-out applies.
Result<UniqueFd> DialTCP(const std::string& addr) {
  auto hp = mqtt::SplitHostPort(addr);
  if (!hp) return Fail(Errorf("dial tcp {}", hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp->port);
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Fail(Errorf("dial tcp: lookup {}: {}", hp->host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int err = 0;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    err = errno;
  }
  return Fail(Errorf("dial tcp {}: connect: {}", addr, ErrnoText(err)));
}

}  // namespace

std::unique_ptr<Session> Session::New(model::Connection& mqtt, ClientConf conf, std::string id,
                                      const util::Logger& base) {
  util::Logger log = base.WithField("session", conf.profile.token + "/" + id);
  std::string addr = conf.ForwardAddr.empty() ? kDefaultForwardAddr : conf.ForwardAddr;
  auto fd = DialTCP(addr);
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

Status Session::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(conn_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write tcp {}: {}", addr_, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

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
  const size_t chunk = std::min(static_cast<size_t>(conf_.profile.maxPacketSize), kLargestRead);
  while (!stop.stop_requested()) {
    // Read straight into the message: a chunk is published without a further copy, and
    // a large chunk size costs memory only as far as reads fill it.
    ssize_t n = 0;
    int err = 0;
    msg.Content.resize_and_overwrite(chunk, [&](char* buf, size_t size) {
      do {
        n = ::recv(conn_.get(), buf, size, 0);
      } while (n < 0 && errno == EINTR);
      err = errno;
      return n > 0 ? static_cast<size_t>(n) : size_t{0};
    });
    if (Closed() || stop.stop_requested()) break;
    if (n == 0) {
      log_.Errorf("failed to read, err: EOF");
      break;
    }
    if (n < 0) {
      log_.Errorf("failed to read, err: read tcp {}: {}", addr_, ErrnoText(err));
      break;
    }
    mqtt_.ForcePublish(msg);
  }
  log_.Debugf("sendout handler exited");
  Close();
  log_.Infof("exited");
}

}  // namespace orvel::tunvex::device
