// What the modes see of the MQTT connection (implemented by mqtt::Connection): one
// publishing call shared by every sender, and the two queues of incoming messages.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <string>

#include "tunvex/internal/queue/queue.h"

namespace orvel::tunvex::model {

// One MQTT message, published or received.
struct Message {
  std::string Topic;
  int QOS = 0;
  bool Retain = false;
  std::string Content;
  // Set on a marker that the connection queues in place of data it had to drop: the
  // session of `Topic` has lost bytes and must end, never go on with a hole.
  bool Lost = false;
};

using MessageQueue = queue::Queue<Message>;

class Connection {
 public:
  virtual ~Connection() = default;
  // Publishes `msg` when connected, waiting a bounded time; failures are logged. False
  // when the message surely did not reach the broker (not connected, or the connection
  // ended first): a session whose data was lost so must end.
  virtual bool ForcePublish(const Message& msg) = 0;
  // Messages of the mode's subscriptions.
  virtual MessageQueue& GetClientInComingQueue() = 0;
  // Messages of the device-state subscription.
  virtual MessageQueue& GetDevicesStategQueue() = 0;
  virtual bool IsConnected() const = 0;
  // True once the first connection has its subscriptions in place.
  virtual bool IsReady() const = 0;
};

}  // namespace orvel::tunvex::model
