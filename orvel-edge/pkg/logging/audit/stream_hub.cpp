/*
 * Turns committed audit records into work for the live streams. Run takes one batch at a time off
 * the queue and offers it to the registered clients, with Match deciding who gets it. One matching
 * record hands a client the whole batch, so the stream matches each record again before sending.
 */
#include "orvel-edge/pkg/logging/audit/stream_hub.h"

#include <algorithm>

#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::audit {
namespace {

const edgef::Logger kStreamHubLog("audit");

// An empty list sets no condition, so criteria with no lists filled admit any record.
bool Holds(const std::vector<std::string>& list, const std::string& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool Match(const db::Criteria& c, const models::AuditEntry& e) {
  if (!Holds(c.sources, e.source) || !Holds(c.severities, e.severity) || !Holds(c.categories, e.category) ||
      !Holds(c.names, e.name)) {
    return false;
  }
  if (c.messages.empty()) return true;
  return std::any_of(c.messages.begin(), c.messages.end(),
                     [&](const std::string& m) { return e.message.find(m) != std::string::npos; });
}

Batch MakeBatch(std::span<const models::AuditEntry> records) {
  return std::make_shared<const std::vector<models::AuditEntry>>(records.begin(), records.end());
}

void StreamHub::Run(const Context& ctx) {
  while (auto batch = queue_.Pop(ctx)) {
    // Skips null and empty batches; the drop message below reads front().
    if (!*batch || (*batch)->empty()) continue;
    clients_.Dispatch(
        *batch,
        [&](const HubClient& c) {
          return !c.closed() && std::any_of((*batch)->begin(), (*batch)->end(),
                                            [&](const models::AuditEntry& e) { return Match(c.criteria(), e); });
        },
        [&](const HubClient&) {
          kStreamHubLog.Warn("an audit stream fell behind and is dropped at record {}", (*batch)->front().id);
        });
  }
}

}  // namespace orvel::edge::audit
