// RecordingAgent: a RemoteAgent for the agent's tests that keeps what the code under
// test sends instead of sending it (a RecordingSink behind its metric and event sends,
// and the command statuses), and answers GetMetric from what was sent last (or set with
// SetLast). A send fails with `fail` while it is set.
//
//   helper::RecordingAgent agent;
//   app::RegisterCommands(agent, ...);
//   EXPECT_EQ(agent.Statuses().size(), 1u);
//
// Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::helper {

class RecordingAgent : public sdk::remoteagent::RemoteAgent {
 public:
  using ReportedMetric = sdk::remoteagent::ReportedMetric;
  using Event = sdk::remoteagent::Event;
  using CommandStatus = sdk::remoteagent::CommandStatus;

  Result<ReportedMetric> GetMetric(const std::string& name) const override { return sink_.GetMetric(name); }
  Status SendMetrics(const std::vector<ReportedMetric>& metrics) override { return sink_.SendMetrics(metrics); }
  Status SendEvent(const Event& event) override { return sink_.SendEvent(event); }
  Status SendCommandStatus(const CommandStatus& status) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    if (fail_) return Fail(*fail_);
    return {};
  }

  void SetLast(const ReportedMetric& m) { sink_.SetLast(m); }
  void SetFailure(std::optional<Error> fail) {
    sink_.SetFailure(fail);
    std::lock_guard lock(mu_);
    fail_ = std::move(fail);
  }
  std::vector<std::vector<ReportedMetric>> Sent() const { return sink_.Sent(); }
  std::vector<Event> Events() const { return sink_.Events(); }
  std::vector<CommandStatus> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  RecordingSink sink_;
  mutable std::mutex mu_;  // guards statuses_ and fail_
  std::vector<CommandStatus> statuses_;
  std::optional<Error> fail_;
};

}  // namespace orvel::agent::helper
