/*
 * Flags the message's metrics in place, then encodes the payload again so that Raw carries the
 * flags too.
 */
#include "remote-agent-sdk/internal/agent/proto/message.h"

namespace orvel::sdk::proto {

void ToHistorical(Message& msg) {
  for (sparkplugb::Payload_Metric& m : *msg.Payload.mutable_metrics()) m.set_is_historical(true);
  msg.Message.Raw.clear();
  if (!msg.Payload.SerializeToString(&msg.Message.Raw)) msg.Message.Raw.clear();
}

}  // namespace orvel::sdk::proto
