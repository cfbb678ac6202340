// HostApplication: the primary host application "VRKHostApplication" of the tests, a
// SimHost (sim_host.h) on a test broker with the broker's client certificate, connected
// and subscribed when made (a failure fails the test).
//
//   vrkhost::HostApplication host(broker, "VRK_0.1");
//   host.State(R"({"online":true})");
//   ASSERT_TRUE(host.WaitCount("spBv1.0/VRK_0.1/NBIRTH/node-1", 1));
//   auto births = host.On("spBv1.0/VRK_0.1/NBIRTH/node-1");   // decoded payloads
//   vrkhost::HostApplication watcher(broker, "VRK_0.1", {"vxtV1.0/#"});
//   watcher.Raw("vxtV1.0/VRK_0.1/NTUNNEL/node-1/t1/NSTATE");  // texts as received
//
// Test-only; thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/testing/mosquitto_broker.h"
#include "platform/vrk-host/sim_host.h"

namespace orvel::platform::vrkhost {

class HostApplication : public SimHost {
 public:
  HostApplication(const testutil::MosquittoBroker& broker, const std::string& group, std::vector<std::string> more = {},
                  std::string cert = "", std::string key = "")
      : SimHost({.port = broker.port(),
                 .ca = broker.pki().ca_cert,
                 .cert = cert.empty() ? broker.pki().client_cert : std::move(cert),
                 .key = key.empty() ? broker.pki().client_key : std::move(key),
                 .group = group,
                 .more_filters = std::move(more)}) {
    auto st = Connect();
    EXPECT_TRUE(st) << st.error().message() << "\n" << broker.Log();
  }

  // The host's state, retained; a failure fails the test.
  void State(const std::string& text) {
    auto st = SimHost::State(text);
    EXPECT_TRUE(st) << st.error().message();
  }
  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    auto st = SimHost::Publish(topic, payload, retain);
    EXPECT_TRUE(st) << st.error().message();
  }
};

}  // namespace orvel::platform::vrkhost
