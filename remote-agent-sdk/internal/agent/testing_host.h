// HostApplication: the primary host application "VRKHostApplication" for the edge node's
// tests: a plain libmosquitto client with the test broker's certificates that publishes
// the host's state (retained, as a host does) and records every Sparkplug B message of a
// group once its subscription is acknowledged.
//
//   testhost::HostApplication host(broker, "VRK_0.1");
//   host.State(R"({"online":true})");
//   ASSERT_TRUE(host.WaitCount("spBv1.0/VRK_0.1/NBIRTH/node-1", 1));
//   auto births = host.On("spBv1.0/VRK_0.1/NBIRTH/node-1");   // decoded payloads
//
// Test-only; thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"

namespace orvel::sdk::agent::testhost {

using orvel::testutil::WaitFor;
using platform::testutil::MosquittoBroker;

class HostApplication {
 public:
  HostApplication(const MosquittoBroker& broker, const std::string& group) : group_filter_("spBv1.0/" + group + "/#") {
    mosquitto_lib_init();
    m_ = mosquitto_new("host-app", true, this);
    mosquitto_tls_set(m_, broker.pki().ca_cert.c_str(), nullptr, broker.pki().client_cert.c_str(),
                      broker.pki().client_key.c_str(), nullptr);
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<HostApplication*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* h = static_cast<HostApplication*>(self);
      sparkplugb::Payload p;
      if (!p.ParseFromArray(msg->payload, msg->payloadlen)) return;
      std::lock_guard lock(h->mu_);
      h->got_.emplace_back(msg->topic, std::move(p));
    });
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int) {
      mosquitto_subscribe(m, nullptr, static_cast<HostApplication*>(self)->group_filter_.c_str(), 1);
    });
    mosquitto_connect(m_, "127.0.0.1", broker.port(), 60);
    mosquitto_loop_start(m_);
    EXPECT_TRUE(WaitFor([&] { return subscribed_.load(); })) << broker.Log();
  }
  ~HostApplication() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }

  // The host's state, retained as a host does, so that a subscription made later gets it.
  void State(const std::string& text) { Publish("spBv1.0/STATE/VRKHostApplication", text, true); }
  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  }

  // The payloads received on `topic`, in order of arrival.
  std::vector<sparkplugb::Payload> On(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<sparkplugb::Payload> out;
    for (const auto& [t, p] : got_) {
      if (t == topic) out.push_back(p);
    }
    return out;
  }
  bool WaitCount(const std::string& topic, size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return WaitFor([&] { return On(topic).size() >= n; }, limit);
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [t, p] : got_) out.push_back(t);
    return out;
  }

 private:
  const std::string group_filter_;
  mosquitto* m_ = nullptr;
  std::atomic<bool> subscribed_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, sparkplugb::Payload>> got_;
};

}  // namespace orvel::sdk::agent::testhost
