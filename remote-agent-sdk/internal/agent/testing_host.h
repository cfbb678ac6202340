// HostApplication: the primary host application "VRKHostApplication" for the edge node's
// tests: a plain libmosquitto client with the test broker's certificates that publishes
// the host's state (retained, as a host does) and records every message of a group, and
// of the further topic filters it is given, once its subscriptions are acknowledged.
//
//   testhost::HostApplication host(broker, "VRK_0.1");
//   host.State(R"({"online":true})");
//   ASSERT_TRUE(host.WaitCount("spBv1.0/VRK_0.1/NBIRTH/node-1", 1));
//   auto births = host.On("spBv1.0/VRK_0.1/NBIRTH/node-1");   // decoded payloads
//   testhost::HostApplication watcher(broker, "VRK_0.1", {"vxtV1.0/#"});
//   watcher.Raw("vxtV1.0/VRK_0.1/NTUNNEL/node-1/t1/NSTATE");  // texts as received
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

#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"

namespace orvel::sdk::agent::testhost {

using orvel::testutil::WaitFor;
using platform::testutil::MosquittoBroker;

class HostApplication {
 public:
  HostApplication(const MosquittoBroker& broker, const std::string& group, std::vector<std::string> more = {})
      : filters_(std::move(more)) {
    filters_.insert(filters_.begin(), "spBv1.0/" + group + "/#");
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_tls_set(m_, broker.pki().ca_cert.c_str(), nullptr, broker.pki().client_cert.c_str(),
                      broker.pki().client_key.c_str(), nullptr);
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { ++static_cast<HostApplication*>(self)->subscribed_; });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* h = static_cast<HostApplication*>(self);
      std::lock_guard lock(h->mu_);
      h->raw_.emplace_back(msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen));
    });
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int) {
      for (const std::string& f : static_cast<HostApplication*>(self)->filters_) {
        mosquitto_subscribe(m, nullptr, f.c_str(), 1);
      }
    });
    mosquitto_connect(m_, "127.0.0.1", broker.port(), 60);
    mosquitto_loop_start(m_);
    EXPECT_TRUE(WaitFor([&] { return subscribed_.load() == filters_.size(); })) << broker.Log();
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

  // The payloads received on `topic` as texts, in order of arrival.
  std::vector<std::string> Raw(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [t, p] : raw_) {
      if (t == topic) out.push_back(p);
    }
    return out;
  }
  // The payloads received on `topic`, decoded, in order of arrival.
  std::vector<sparkplugb::Payload> On(const std::string& topic) {
    std::vector<sparkplugb::Payload> out;
    for (const std::string& text : Raw(topic)) {
      if (sparkplugb::Payload p; p.ParseFromString(text)) out.push_back(std::move(p));
    }
    return out;
  }
  bool WaitCount(const std::string& topic, size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return WaitFor([&] { return On(topic).size() >= n; }, limit);
  }
  // The text member `key` of the last JSON object received on `topic`; "" before any.
  std::string LastMember(const std::string& topic, const std::string& key) {
    const auto texts = Raw(topic);
    if (texts.empty()) return "";
    const auto j = nlohmann::json::parse(texts.back(), nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "?";
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [t, p] : raw_) out.push_back(t);
    return out;
  }

 private:
  std::vector<std::string> filters_;
  mosquitto* m_ = nullptr;
  std::atomic<size_t> subscribed_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> raw_;
};

}  // namespace orvel::sdk::agent::testhost
