#include "tunvex/internal/util/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/context.h"
#include "common/strings.h"
#include "common/text_forms.h"

namespace orvel::tunvex::util {
namespace {

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return "";
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of "host:port" for `op` ("dial", "listen"), in the resolver's
// order.
Result<AddrInfoPtr> Resolve(const std::string& op, const std::string& addr, bool passive) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Errorf("{} tcp {}", op, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp->port);
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Fail(Errorf("{} tcp: lookup {}: {}", op, hp->host, ::gai_strerror(rc)));
  return AddrInfoPtr(found);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view server) {
  std::string_view host, port;
  if (server.starts_with('[')) {
    const size_t close = server.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("address {}: missing ']' in address", server));
    host = server.substr(1, close - 1);
    if (close + 1 >= server.size() || server[close + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", server));
    }
    port = server.substr(close + 2);
  } else {
    const size_t colon = server.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", server));
    host = server.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("address {}: too many colons in address", server));
    port = server.substr(colon + 1);
  }
  const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char ch) { return IsAsciiDigit(ch); });
  auto n = Atoi(port);
  if (!digits || !n || *n > 65535) {
    return Fail(Errorf("address {}: invalid port", server));
  }
  return HostPort{.host = std::string(host), .port = static_cast<int>(*n)};
}

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<UniqueFd> DialTCP(const std::string& addr, std::chrono::milliseconds timeout, std::stop_token stop) {
  // A service that never answers (a full backlog drops the handshake) is waited for in
  // short steps, so that the end of the caller is seen at once.
  constexpr std::chrono::milliseconds kStep(100);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto list = Resolve("dial", addr, false);
  if (!list) return Fail(list.error());
  int err = 0;
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = errno;
        continue;
      }
      while (true) {
        if (stop.stop_requested()) return Fail(ErrContextCanceled);
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return Fail(Errorf("dial tcp {}: i/o timeout", addr));
        pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
        const auto wait = std::min<std::chrono::milliseconds>(
            kStep, std::chrono::ceil<std::chrono::milliseconds>(left));
        const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        if (n <= 0) continue;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
      if (err != 0) continue;
    }
    // The session's reader and writer block on the socket.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    SetNoDelay(fd.get());
    return fd;
  }
  return Fail(Errorf("dial tcp {}: connect: {}", addr, ErrnoText(err)));
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

Result<size_t> ReadSome(int fd, std::string& buf, size_t chunk, std::string_view what, int wake) {
  // With a wake-up, data that is there is taken at once and only an empty socket is
  // waited on, beside the wake-up.
  const int flags = wake < 0 ? 0 : MSG_DONTWAIT;
  while (true) {
    ssize_t n = 0;
    int err = 0;
    // Straight into the caller's buffer: a large chunk size costs memory only as
    // far as reads fill it.
    buf.resize_and_overwrite(std::clamp<size_t>(chunk, 1, kLargestRead), [&](char* p, size_t size) {
      do {
        n = ::recv(fd, p, size, flags);
      } while (n < 0 && errno == EINTR);
      err = errno;
      return n > 0 ? static_cast<size_t>(n) : size_t{0};
    });
    if (n >= 0) return static_cast<size_t>(n);
    if (wake < 0 || (err != EAGAIN && err != EWOULDBLOCK)) return Fail(Errorf("read tcp {}: {}", what, ErrnoText(err)));
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Errorf("read tcp {}: poll: {}", what, ErrnoText(errno)));
    if (p[1].revents != 0) return Fail(ErrWoken);
  }
}

void DrainEnded(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string buf(64 << 10, '\0');
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // The program closed (it knows), or the connection is gone.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
  // Closed with a reset: a program blocked in a write fails at once, whatever its window;
  // a later write fails too.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (!CloseInPlace(fd)) ::shutdown(fd, SHUT_RD);  // later data of the program draws the reset
}

bool CloseInPlace(int fd) {
  // The placeholder reads as an ended stream and refuses writes with a broken pipe.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const UniqueFd placeholder(pair[0]), other(pair[1]);
  ::shutdown(placeholder.get(), SHUT_WR);
  return ::dup3(placeholder.get(), fd, O_CLOEXEC) >= 0;
}

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write tcp {}: {}", what, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

TcpListener::TcpListener(UniqueFd fd, UniqueFd wake, std::string addr)
    : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& addr) {
  auto list = Resolve("listen", addr, true);
  if (!list) return Fail(list.error());
  // A named host: its first address. No host: the IPv6 wildcard, which also
  // takes IPv4 connections, where the system has IPv6; else the IPv4 wildcard.
  const addrinfo* a = list->get();
  if (SplitHostPort(addr)->host.empty()) {
    for (const addrinfo* i = list->get(); i != nullptr; i = i->ai_next) {
      if (i->ai_family == AF_INET6) a = i;
    }
  }
  UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
  if (!fd.valid()) return Fail(Errorf("listen tcp {}: socket: {}", addr, ErrnoText(errno)));
  const int on = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (a->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
    return Fail(Errorf("listen tcp {}: bind: {}", addr, ErrnoText(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(Errorf("listen tcp {}: listen: {}", addr, ErrnoText(errno)));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string bound = addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) bound = SockAddrText(ss);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(Errorf("listen tcp {}: eventfd: {}", addr, ErrnoText(errno)));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd), std::move(wake), std::move(bound)));
}

Result<UniqueFd> TcpListener::Accept() {
  while (true) {
    if (closed_) return Fail(Wrap(ErrNetClosed, "accept tcp {}: {}", addr_, ErrNetClosed));
    pollfd p[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                   {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("accept tcp {}: poll: {}", addr_, ErrnoText(errno)));
    }
    if (closed_ || p[1].revents != 0) continue;
    // The listening socket does not block, the accepted one does.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetNoDelay(fd);
      return UniqueFd(fd);
    }
    // A connection that went away before it was taken is no failure of the
    // listener.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    return Fail(Errorf("accept tcp {}: {}", addr_, ErrnoText(errno)));
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);  // no further connections are queued
  const uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

}  // namespace orvel::tunvex::util
