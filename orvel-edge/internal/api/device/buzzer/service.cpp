#include "orvel-edge/internal/api/device/buzzer/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/buzzer/krt.h"

namespace orvel::edge::api::buzzer {

void Kind::Check(validation::Validation& v, const Info& req) {
  v.Field("State", req.state).OmitEmpty().OneOf({"on", "off"});
}

nlohmann::json Kind::Detail(const Info& req) { return {{"state", req.state}}; }

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::buzzer::Provider> provider)
    : root_(root), resource_(std::move(provider), validator_) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group(Kind::kBase);
  g.GET("", [this](web::Context& c) { resource_.GetInfos(c); });
  g.GET("/:name", [this](web::Context& c) { resource_.GetInfoByName(c); });
  g.PATCH("", [this](web::Context& c) { resource_.PatchInfos(c); });
  g.PATCH("/:name", [this](web::Context& c) { resource_.PatchInfoByName(c); });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::buzzer::KRT3Provider>());
}

}  // namespace orvel::edge::api::buzzer
