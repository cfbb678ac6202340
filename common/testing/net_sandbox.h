// The network sandbox: a private network namespace in which tests add interfaces and
// addresses (and listen on any port, 443 included) without touching the machine's
// network. Inside it only loopback exists, and it is up. Needs root; tests skip
// without it.
//
//   TEST(Monitor, FollowsAddresses) {
//     ORVEL_ENTER_NETWORK_SANDBOX();                     // skips when not root
//     ASSERT_EQ(testutil::AddVeth("eth0"), 0);           // eth0, up, with its peer
//     ASSERT_EQ(testutil::RunCommand({"ip", "addr", "add", "192.168.1.5/24", "dev", "eth0"}), 0);
//     ...
//   }
//
// The namespace is the calling thread's, and so that of every thread and process it
// starts afterwards: enter first thing in the test, before any thread starts (with
// ctest each test runs in a process of its own). Combines with the account sandbox
// (account_sandbox.h) in either order.
//
// Not thread-safe: call from the test's main thread.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/testing/account_sandbox.h"

namespace orvel::testutil {

// Enters a fresh network namespace with loopback up. nullopt on success, else why not:
// "not root" (skip) or the failing step.
inline std::optional<std::string> EnterNetworkSandbox() {
  if (::geteuid() != 0) return "not root";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  std::string out;
  if (RunCommand({"ip", "link", "set", "lo", "up"}, &out) != 0) return "ip link set lo up: " + out;
  return std::nullopt;
}

// Adds the interface `name` (a veth pair with the peer `name` + "p"), both ends up.
// Returns ip's exit code.
inline int AddVeth(const std::string& name) {
  const std::string peer = name + "p";
  for (const auto& argv : {std::vector<std::string>{"ip", "link", "add", name, "type", "veth", "peer", "name", peer},
                           std::vector<std::string>{"ip", "link", "set", name, "up"},
                           std::vector<std::string>{"ip", "link", "set", peer, "up"}}) {
    if (int rc = RunCommand(argv); rc != 0) return rc;
  }
  return 0;
}

// Enters the network sandbox or ends the test: skipped when not root, failed otherwise.
#define ORVEL_ENTER_NETWORK_SANDBOX()                                                    \
  do {                                                                                   \
    if (auto orvel_net_why = ::orvel::testutil::EnterNetworkSandbox()) {                 \
      if (*orvel_net_why == "not root") GTEST_SKIP() << "network sandbox needs root";   \
      FAIL() << "network sandbox: " << *orvel_net_why;                                   \
    }                                                                                    \
  } while (0)

}  // namespace orvel::testutil
