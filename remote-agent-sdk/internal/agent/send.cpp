// The node's outgoing data path: the two send queues and their loops, the common send
// path, metric and event messages, and the metric cache as a birth reads it.
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <mutex>

#include "remote-agent-sdk/internal/agent/metric/sparkplugb/form_metric.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"
#include "remote-agent-sdk/internal/agent/proto/topic.h"
#include "remote-agent-sdk/internal/agent/service.h"

namespace orvel::sdk::agent {

Status Service::Send(bool nbirth, std::string topic, sparkplugb::Payload payload, bool isBlocking) {
  auto msg = std::make_shared<proto::Message>();
  msg->Nbirth = nbirth;
  msg->IsHistorical = false;
  msg->Topic = std::move(topic);
  msg->Created = static_cast<std::int64_t>(proto::CurrentTimestamp());
  msg->Payload = std::move(payload);
  if (ctx_.Done()) return {};  // stopped: dropped without a word
  (isBlocking ? msgQueue_ : msgQueueNonBlocking_).Push(std::move(msg));
  return {};
}

Status Service::SendMetrics(const std::vector<metric::Metric>& metrics) {
  sparkplugb::Payload payload = proto::Payload(std::nullopt, 0);
  for (const metric::Metric& m : metrics) {
    *payload.add_metrics() = metric::sparkplugb::FormMetric(m);
    bool cached = false;
    {
      MutexLock lock(metricLock_);
      if (auto it = metricsMap_.find(m.Name); it != metricsMap_.end()) {
        it->second.Value = m.Value;
        it->second.Timestamp = m.Timestamp;
        cached = true;
      }
    }
    // Sent all the same: remote sessions report a metric nobody registered.
    if (!cached) log_.Warn("metric {} is not in the metricsMap, drop the metrics", m.Name);
  }
  return Send(false, proto::NdataTopic(conf_.GroupID, conf_.NodeID), std::move(payload), false);
}

Status Service::SendEvent(const metric::Event& event) {
  const metric::Metric m{.Name = std::string(kEventsMetric),
                         .Type = "string",
                         .Value = event.MarshalJSON(),
                         .Timestamp = static_cast<std::uint64_t>(event.Ts / 1000),
                         .Func = {}};
  sparkplugb::Payload payload = proto::Payload(std::nullopt, 0);
  *payload.add_metrics() = metric::sparkplugb::FormMetric(m);
  return Send(false, proto::NdataTopic(conf_.GroupID, conf_.NodeID), std::move(payload), true);
}

std::vector<sparkplugb::Payload_Metric> Service::getDevicePropertyMetrics() {
  if (metricsHandler_) {
    log_.Debug("update metrics by callback");
    const std::vector<metric::Metric> current = metricsHandler_();  // outside the metric lock
    MutexLock lock(metricLock_);
    for (const metric::Metric& m : current) {
      auto it = metricsMap_.find(m.Name);
      if (it == metricsMap_.end()) continue;
      it->second.Value = m.Value;
      it->second.Func = m.Func;
    }
  }
  std::vector<sparkplugb::Payload_Metric> out;
  MutexLock lock(metricLock_);
  out.reserve(metricsMap_.size());
  for (const auto& [name, m] : metricsMap_) out.push_back(metric::sparkplugb::FormMetric(m));
  return out;
}

// Only when the clock was set back after the birth: the message is older than the birth
// as far as the cloud can tell.
void Service::markHistorical(proto::Message& msg) const {
  if (!nearNbirth_ || static_cast<std::int64_t>(proto::CurrentTimestamp()) >= nbirthTime_) return;
  proto::ToHistorical(msg);
  msg.IsHistorical = true;
}

void Service::waitBirthTurn() {
  // A mutex has no turn order: without this a loop that lets the lock go and takes it
  // again at once could keep a waiting birth out for as long as it has messages.
  birthTurn_.wait(nbirthLock_, [this] { return birthsWaiting_.load() == 0; });
}

void Service::blockingLoop() {
  while (!ctx_.Done()) {
    std::optional<MessagePtr> msg = msgQueue_.Top();
    if (!msg) {
      msgQueue_.Wait(ctx_);
      continue;
    }
    markHistorical(**msg);
    Status st;
    {
      MutexLock birth(nbirthLock_);
      waitBirthTurn();
      st = send(*msg);
    }
    if (!st) {
      log_.Error("{}", st.error());
      // Still first in the queue. The pause is taken without the birth lock, so a birth
      // goes out meanwhile and the next try follows it.
      (void)ctx_.SleepFor(opts_.blocking_retry);
      continue;
    }
    msgQueue_.Remove(*msg);  // unless a full queue dropped it meanwhile
  }
}

void Service::nonBlockingLoop() {
  while (true) {
    std::optional<MessagePtr> msg = msgQueueNonBlocking_.PopCtx(ctx_);
    if (!msg) {
      if (!ctx_.Done()) log_.Error("pop message data from queue failed");
      return;
    }
    markHistorical(**msg);
    bool publishFailed = false;
    Status st;
    {
      MutexLock birth(nbirthLock_);
      waitBirthTurn();
      st = send(*msg, &publishFailed);
    }
    if (!st) log_.Error("{}", st.error());
    // A broker that refuses a publication is given a moment before the next message.
    if (publishFailed) (void)ctx_.SleepFor(opts_.publish_failure_pause);
  }
}

Status Service::send(const MessagePtr& msg, bool* publishFailed) {
  if (!msg) return Fail(Error::New("skip send because message is null"));
  if (ctx_.Done()) return Fail(ctx_.Err().value_or(ErrContextCanceled));
  MutexLock lock(sendLock_);

  if (nearNbirth_) {
    const auto birth = std::chrono::milliseconds(nbirthTime_.load());
    const auto now = std::chrono::milliseconds(proto::CurrentTimestamp());
    if (birth + opts_.near_birth < now) {
      nearNbirth_ = false;
    } else if (msg->Topic.find("/DDEATH/") == std::string::npos && msg->Payload.metrics_size() == 0) {
      return Fail(Errorf("skip send to topic:{} because metrics is null", msg->Topic));
    }
  }

  // Taken even when the message fails below: a retried event gets a new number.
  const std::uint64_t seq = seq_.Next(msg->Nbirth);
  msg->Payload.set_seq(seq);
  msg->Payload.set_timestamp(proto::CurrentTimestamp());
  msg->Message.Topic = msg->Topic;
  msg->Message.MessageID = static_cast<std::int64_t>(seq);
  msg->Message.Created = msg->Created;
  msg->Message.Raw.clear();
  (void)msg->Payload.SerializeToString(&msg->Message.Raw);

  if (!connected_ || !connection_) {
    return Fail(Errorf("[message] skip MID:{} send to topic:{} because connection is disconnected", seq, msg->Topic));
  }
  if (auto st = connection_->Send(msg->Topic, msg->Message.Raw); !st) {
    if (publishFailed != nullptr) *publishFailed = true;
    return Fail(Wrap(st.error(), "[message] MID:{}, Topic:{}, publish failed, err: {}", seq, msg->Topic, st.error()));
  }
  log_.Debug("[message] MID:{}, Topic:{}, publish success", seq, msg->Topic);
  if (log_.Enabled(logging::Level::kDebug)) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(msg->Payload, &json);
    log_.Debug("    Payload:{}", json);
  }
  return {};
}

}  // namespace orvel::sdk::agent
