// RecordingSink: a MetricSink for the agent's tests that keeps what the code under test
// sends instead of sending it, and answers GetMetric from what was sent last (or set
// with SetLast). A send fails with `fail` while it is set.
//
//   helper::RecordingSink sink;
//   collector.collect();                  // bound to `sink`
//   EXPECT_EQ(sink.Sent().size(), 1u);
//
// Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"

namespace orvel::agent::helper {

class RecordingSink : public MetricSink {
 public:
  using ReportedMetric = sdk::remoteagent::ReportedMetric;
  using Event = sdk::remoteagent::Event;

  Result<ReportedMetric> GetMetric(const std::string& name) const override {
    std::lock_guard lock(mu_);
    auto it = last_.find(name);
    if (it == last_.end()) return Fail(Errorf("metric {} not found", name));
    return it->second;
  }
  Status SendMetrics(const std::vector<ReportedMetric>& metrics) override {
    std::lock_guard lock(mu_);
    sent_.push_back(metrics);
    if (fail_) return Fail(*fail_);
    for (const auto& m : metrics) last_[m.Name] = m;
    return {};
  }
  Status SendEvent(const Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    if (fail_) return Fail(*fail_);
    return {};
  }

  // The node's last value of a metric, as if it had been sent.
  void SetLast(const ReportedMetric& m) {
    std::lock_guard lock(mu_);
    last_[m.Name] = m;
  }
  void SetFailure(std::optional<Error> fail) {
    std::lock_guard lock(mu_);
    fail_ = std::move(fail);
  }
  std::vector<std::vector<ReportedMetric>> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, ReportedMetric> last_;
  std::vector<std::vector<ReportedMetric>> sent_;
  std::vector<Event> events_;
  std::optional<Error> fail_;
};

}  // namespace orvel::agent::helper
