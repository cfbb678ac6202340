/*
 * Supplies the partition-specific parts of the shared peripheral service: the audit detail of a
 * change and an extra route that reports usage. The usage handler checks the name, asks the
 * provider and throws on failure.
 */
#include "orvel-edge/internal/api/device/partition/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/partition/krt.h"

namespace orvel::edge::api::partition {

nlohmann::json Kind::Detail(const Info& req) {
  // Tests presence, not truth: an explicit false is recorded as false, and only an absent value
  // becomes null.
  return {{"mounted", req.mounted ? nlohmann::json(*req.mounted) : nlohmann::json()}};
}

void Service::AddRoutes(web::RouterGroup& g) {
  g.GET("/:name/usage", [this](web::Context& c) { GetUsage(c); });
}

void Service::GetUsage(web::Context& c) const {
  const std::string name = c.req.Param("name");
  peripheral::CheckName(name);
  auto usage = provider().GetUsage(name);
  if (!usage) ThrowItemError(name, usage.error());
  c.res.Json(200, {{"data", usage->ToJson()}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::partition::KRT3Provider>());
}

}  // namespace orvel::edge::api::partition
