#include "orvel-edge/internal/api/device/partition/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/partition/krt.h"

namespace orvel::edge::api::partition {

nlohmann::json Kind::Detail(const Info& req) {
  return {{"mounted", req.mounted ? nlohmann::json(*req.mounted) : nlohmann::json()}};
}

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::partition::Provider> provider)
    : root_(root), resource_(std::move(provider), validator_) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group(Kind::kBase);
  g.GET("", [this](web::Context& c) { resource_.GetInfos(c); });
  g.GET("/:name", [this](web::Context& c) { resource_.GetInfoByName(c); });
  g.PATCH("", [this](web::Context& c) { resource_.PatchInfos(c); });
  g.PATCH("/:name", [this](web::Context& c) { resource_.PatchInfoByName(c); });
  g.GET("/:name/usage", [this](web::Context& c) { GetUsage(c); });
  return {};
}

void Service::GetUsage(web::Context& c) const {
  const std::string name = c.req.Param("name");
  peripheral::CheckName(name);
  auto usage = resource_.provider().GetUsage(name);
  if (!usage) throw server::HttpError(500, usage.error().message());
  c.res.Json(200, {{"data", usage->ToJson()}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::partition::KRT3Provider>());
}

}  // namespace orvel::edge::api::partition
