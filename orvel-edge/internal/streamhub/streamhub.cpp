#include "orvel-edge/internal/streamhub/streamhub.h"

#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::streamhub {

namespace {
const edgef::Logger kLog("streamhub");
}  // namespace

void Hub::Run(const Context& ctx) {
  while (auto obj = queue_.Pop(ctx)) {
    if (!obj->is_object()) continue;
    for (const auto& [key, value] : obj->items()) {
      clients_.Dispatch(
          *obj, [&](const HubClient& c) { return c.key().empty() || c.key() == key; },
          [](const HubClient& c) {
            kLog.Debug("stream client {} is closed or stalled; update not handed over", c.Name);
          });
    }
  }
}

}  // namespace orvel::edge::streamhub
