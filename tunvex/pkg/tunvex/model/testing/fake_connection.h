// FakeConnection: the MQTT connection as the sessions of either end see it, in memory.
// What they publish is recorded; the test puts incoming messages into its queues.
//
//   model::testutil::FakeConnection conn;
//   conn.Deliver(model::C2DTopic(profile, "1"), "hello");   // to the message worker
//   EXPECT_EQ(conn.Joined(model::D2CTopic(profile, "1")), "hello");
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunvex/pkg/tunvex/model/connection.h"

namespace orvel::tunvex::model::testutil {

class FakeConnection : public model::Connection {
 public:
  bool ForcePublish(const model::Message& msg) override {
    std::lock_guard lock(mu_);
    published_.push_back(msg);
    return true;
  }
  model::MessageQueue& GetClientInComingQueue() override { return in_; }
  model::MessageQueue& GetDevicesStategQueue() override { return state_; }
  bool IsConnected() const override { return true; }
  bool IsReady() const override { return true; }

  void Deliver(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(in_.Pushv2({.Topic = topic, .QOS = 0, .Retain = false, .Content = payload}));
  }
  // The marker the connection queues when it dropped data of the session of `topic`.
  void DeliverLost(const std::string& topic) {
    ASSERT_TRUE(in_.Pushv2({.Topic = topic, .QOS = 0, .Retain = false, .Content = {}, .Lost = true}, 0,
                           queue::Room::kReserved));
  }
  std::vector<model::Message> Published(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<model::Message> out;
    for (const model::Message& m : published_) {
      if (m.Topic == topic) out.push_back(m);
    }
    return out;
  }
  // The payloads on `topic`, joined.
  std::string Joined(const std::string& topic) {
    std::string out;
    for (const model::Message& m : Published(topic)) out += m.Content;
    return out;
  }
  size_t Count(const std::string& topic) { return Published(topic).size(); }
  size_t Total() {
    std::lock_guard lock(mu_);
    return published_.size();
  }

 private:
  std::mutex mu_;
  std::vector<model::Message> published_;
  model::MessageQueue in_{1000};
  model::MessageQueue state_{100};
};

}  // namespace orvel::tunvex::model::testutil
