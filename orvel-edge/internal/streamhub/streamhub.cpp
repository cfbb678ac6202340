/*
 * Wraps each update in a shared, immutable event and runs the loop that takes events from the
 * hub's queue and dispatches them to the clients that follow the key.
 */
#include "orvel-edge/internal/streamhub/streamhub.h"

#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::streamhub {

namespace {
const edgef::Logger kLog("streamhub");
}  // namespace

Event MakeEvent(std::string key, nlohmann::json value) {
  return std::make_shared<const Entry>(Entry{std::move(key), std::move(value)});
}

void Hub::Run(const Context& ctx) {
  while (auto event = queue_.Pop(ctx)) {
    // A pushed event may be null; the key below is read through it.
    if (!*event) continue;
    const std::string& key = (*event)->key;
    clients_.Dispatch(
        *event, [&](const HubClient& c) { return c.key().empty() || c.key() == key; },
        [](const HubClient& c) {
          kLog.Debug("stream client {} is closed or stalled; update not handed over", c.Name);
        });
  }
}

}  // namespace orvel::edge::streamhub
