// Message: one outgoing MQTT message as the node's send queues hold it, with the
// serialised form the connection publishes; and Sequence, the payload sequence counter.
//
//   proto::Message msg{.Nbirth = false, .Topic = proto::NdataTopic(group, node),
//                      .Created = now_ms, .Payload = std::move(payload)};
//   msg.Payload.set_seq(seq.Next(msg.Nbirth));   // under the send lock
//   proto::ToHistorical(msg);                    // every metric historical, Raw again
//
// Plain values; a Sequence has no lock of its own: its one user, the send path, steps it
// only under the send lock.
#pragma once

#include <cstdint>
#include <string>

#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"

namespace orvel::sdk::proto {

struct MessageData {
  std::string Topic{};         // copy of the envelope's topic
  std::int64_t MessageID = 0;  // the payload's sequence number once assigned
  std::int64_t Created = 0;    // copy of the envelope's time
  std::string Raw{};           // the serialised payload: what is published
};

struct Message {
  bool Nbirth = false;        // a node birth: restarts the sequence
  bool IsHistorical = false;  // sent as historical
  std::string Topic{};
  std::int64_t Created = 0;  // milliseconds since the epoch
  sparkplugb::Payload Payload{};
  MessageData Message{};  // filled when sent
};

// Marks every metric of the payload historical and serialises the payload again into
// Message.Raw (left empty should serialisation fail).
void ToHistorical(Message& msg);

// The payload sequence number: 0 to 255, then 0 again; a birth starts over at 0.
class Sequence {
 public:
  // Steps the counter (to 0 when `reset` or after 255, else by one) and returns it.
  std::uint64_t Next(bool reset) {
    seq_ = (reset || seq_ == 255) ? 0 : seq_ + 1;
    return seq_;
  }

 private:
  std::uint64_t seq_ = 0;
};

}  // namespace orvel::sdk::proto
