#include "orvel-edge/internal/api/device/dio/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/dio/krt.h"

namespace orvel::edge::api::dio {

void Kind::Check(validation::Validation& v, const Info& req) {
  v.Field("State", req.state).OmitEmpty().OneOf({"high", "low"});
  v.Field("Event", req.event).OmitEmpty().OneOf({"none", "rising", "falling", "change"});
  v.Field("Direction", req.direction).OmitEmpty().OneOf({"input", "output"});
}

nlohmann::json Kind::Detail(const Info& req) {
  nlohmann::json d = {{"active", req.active}};
  const std::pair<const char*, const std::string*> given[] = {
      {"state", &req.state}, {"event", &req.event}, {"direction", &req.direction}, {"hookName", &req.hookName}};
  for (const auto& [key, value] : given) {
    if (!value->empty()) d[key] = *value;
  }
  return d;
}

void Kind::FilePartFailure(const Error& e) {
  if (e.Is(web::ErrMissingFile)) throw server::HttpError(400, "missing 'file' in form-data");
  throw server::HttpError(500, e.message());
}

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::dio::Provider> provider)
    : root_(root), resource_(provider, validator_), hooks_(provider) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group(Kind::kBase);
  g.GET("", [this](web::Context& c) { resource_.GetInfos(c); });
  g.GET("/:name", [this](web::Context& c) { resource_.GetInfoByName(c); });
  g.GET("/hooks", [this](web::Context& c) { hooks_.List(c); });
  g.PATCH("", [this](web::Context& c) { resource_.PatchInfos(c); });
  g.PATCH("/:name", [this](web::Context& c) { resource_.PatchInfoByName(c); });
  g.POST("/hooks/upload", [this](web::Context& c) { hooks_.Upload(c); });
  g.DELETE("/hooks/:name", [this](web::Context& c) { hooks_.Delete(c); });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::dio::KRT3Provider>());
}

}  // namespace orvel::edge::api::dio
