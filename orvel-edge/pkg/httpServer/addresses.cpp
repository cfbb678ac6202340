/*
 * Lists the IPv4 addresses of chosen interfaces and watches the kernel for address changes over a
 * netlink socket. Open joins the notification groups and requests a dump of the existing
 * addresses, Wait sleeps in poll on that socket and on an eventfd, and Drain empties the socket
 * and counts address messages. A notification says that something changed but not what, so the
 * current addresses have to come from CurrentIPs.
 */
#include "orvel-edge/pkg/httpServer/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/strings.h"
#include "common/text_forms.h"

namespace orvel::edge::httpserver {

std::vector<std::string> CurrentIPs(const std::vector<std::string>& names, std::optional<Error>* failure) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    if (failure != nullptr) *failure = Errorf("route ip+net: netlinkrib: {}", ErrnoText(errno));
    return {};
  }
  std::vector<std::string> ips;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // Only the interface name is lower-cased, so `names` must hold lower-case entries: a system
    // name ETH0 matches "eth0", but "ETH0" in `names` matches nothing.
    const std::string name = AsciiLower(ifa->ifa_name);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ips.emplace_back(text);
  }
  ::freeifaddrs(list);
  ips.emplace_back(kLoopbackIP);
  return ips;
}

Result<AddressSubscription> AddressSubscription::Open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  // Binding joins the groups, and does so before the dump is requested, so an address that changes
  // in between is still notified.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Fail(Errorf("bind: {}", ErrnoText(errno)));
  }
  // The existing addresses, as if each had just been added.
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } dump{};
  dump.header.nlmsg_len = sizeof dump;
  dump.header.nlmsg_type = RTM_GETADDR;
  dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.header.nlmsg_seq = 1;
  dump.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &dump, sizeof dump, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(Errorf("send: {}", ErrnoText(errno)));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  return AddressSubscription(std::move(fd), std::move(wake));
}

int AddressSubscription::Drain() {
  alignas(nlmsghdr) char buf[16384];
  int count = 0;
  for (;;) {
    // The socket is non-blocking, so EAGAIN marks an emptied queue and is the normal way out with
    // the count.
    const ssize_t n = ::recv(netlink_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return count;
      // The kernel dropped notifications: something changed.
      if (errno == ENOBUFS) {
        ++count;
        continue;
      }
      error_ = Errorf("recv: {}", ErrnoText(errno));
      return -1;
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) ++count;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports errors as negative errno values and uses 0 for a plain
        // acknowledgement. A real error discards the count gathered so far.
        if (e->error != 0) {
          error_ = Errorf("netlink: {}", ErrnoText(-e->error));
          return -1;
        }
      }
    }
  }
}

AddressSubscription::Event AddressSubscription::Wait(std::optional<Clock::time_point> due,
                                                     const std::stop_token& stop) {
  const int wake_fd = wake_.get();
  // Runs at once when stop is already requested. The eventfd is not read back, so it stays
  // readable and a request made just before poll still ends the wait.
  std::stop_callback on_stop(stop, [wake_fd] {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return Event::kStopped;
    int timeout = -1;
    if (due) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of returning kDue early. The cap below keeps
      // the value within poll's int; a due time 150 s away is waited out in steps of 60, 60 and 30
      // s.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      if (left <= 0) return Event::kDue;
      timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    pollfd fds[2] = {{netlink_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      error_ = Errorf("poll: {}", ErrnoText(errno));
      return Event::kFailed;
    }
    if (stop.stop_requested()) return Event::kStopped;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) {
      const int n = Drain();
      if (n < 0) return Event::kFailed;
      // One event stands for the whole batch, so five queued messages give one kNotification. A
      // count of 0, as from the message that ends the dump, goes back to poll.
      if (n > 0) return Event::kNotification;
    }
  }
}

}  // namespace orvel::edge::httpserver
