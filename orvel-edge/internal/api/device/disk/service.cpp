#include "orvel-edge/internal/api/device/disk/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/disk/krt.h"

namespace orvel::edge::api::disk {

void Kind::Check(validation::Validation& v, const Info& req) {
  v.Field("AutomountSetting", req.automountSetting).OmitEmpty().OneOf({"true", "false"});
}

void Kind::CheckIOState(validation::Validation& v, const peripheral::IOState& req) {
  v.Field("State", req.state).OmitEmpty().OneOf({"enabled", "disabled"});
}

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::disk::Provider> provider)
    : root_(root), resource_(std::move(provider), validator_) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group(Kind::kBase);
  g.GET("", [this](web::Context& c) { resource_.GetInfos(c); });
  g.GET("/:name", [this](web::Context& c) { resource_.GetInfoByName(c); });
  g.GET("/:name/iostate", [this](web::Context& c) { resource_.GetIOStateByName(c); });
  g.PATCH("", [this](web::Context& c) { resource_.PatchInfos(c); });
  g.PATCH("/:name", [this](web::Context& c) { resource_.PatchInfoByName(c); });
  g.PUT("/:name/iostate", [this](web::Context& c) { resource_.PutIOStateByName(c); });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::disk::KRT3Provider>());
}

}  // namespace orvel::edge::api::disk
