/*
 * Supplies the function that posts an audit record as "System", first converting its text
 * arguments into the format arguments the audit client takes.
 */
#include <vector>

#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::task_manager {

AuditPostFunc SystemAuditPost() {
  return [](const std::string& audit_id, const std::vector<std::string>& args) -> Status {
    std::vector<audit::client::FormatArg> fargs(args.begin(), args.end());
    return audit::client::post(audit_id, "System", "", nullptr, fargs);
  };
}

}  // namespace orvel::edge::task_manager
