// The addresses the default certificate names, and the kernel's notifications of their
// changes. `CurrentIPs` lists the IPv4 addresses of the Ethernet interfaces that are up,
// then 127.0.0.1; an `AddressSubscription` is a netlink socket on the address groups,
// which the address monitor (http_server.h) waits on.
//
//   auto sub = AddressSubscription::Open();          // existing addresses listed first
//   for (;;) {
//     auto event = sub->Wait(due, stop);             // a notification, the due time, or stop
//     ...
//   }
//
// `CurrentIPs` may be called from any thread; a subscription belongs to one thread,
// except that `stop` may be requested from any.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace orvel::edge::httpserver {

inline constexpr std::string_view kLoopbackIP = "127.0.0.1";

// The IPv4 addresses, in dotted decimal in the order the system lists them, of every
// interface that is up, is no loopback, and whose lower-cased name is in `names`, then
// "127.0.0.1". When the interfaces cannot be listed: `failure` set, and no address.
std::vector<std::string> CurrentIPs(const std::vector<std::string>& names, std::optional<Error>* failure = nullptr);

class AddressSubscription {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Event { kNotification, kDue, kStopped, kFailed };

  // Subscribes to IPv4 and IPv6 address notifications and asks for the existing
  // addresses, which then arrive as notifications first.
  [[nodiscard]] static Result<AddressSubscription> Open();

  // Waits for the next notification (one per address message; a lost burst, when the
  // kernel's queue overflowed, counts as one too), until `due` when given, or until
  // `stop` is requested. kFailed: the socket failed (`error()` says why) and the
  // subscription is over.
  Event Wait(std::optional<Clock::time_point> due, const std::stop_token& stop);
  const std::optional<Error>& error() const { return error_; }

 private:
  AddressSubscription(UniqueFd netlink, UniqueFd wake) : netlink_(std::move(netlink)), wake_(std::move(wake)) {}
  // Reads what is queued; the number of address messages, or -1 on failure.
  int Drain();

  UniqueFd netlink_;
  UniqueFd wake_;  // an eventfd that a stop request makes readable
  std::optional<Error> error_;
};

}  // namespace orvel::edge::httpserver
