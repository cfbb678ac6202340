#include "orvel-edge/internal/api/device/can/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/can/krt.h"

namespace orvel::edge::api::can {

void Kind::Check(validation::Validation& v, const Info& req) {
  v.Field("Terminator", req.terminator).OmitEmpty().OneOf({"enabled", "disabled"});
}

nlohmann::json Kind::Detail(const Info& req) {
  nlohmann::json d = nlohmann::json::object();
  const std::pair<const char*, const std::string*> given[] = {
      {"deviceName", &req.deviceName},
      {"bitrate", &req.bitrate},
      {"terminator", &req.terminator},
      {"maximumSupportedBitrate", &req.maximumSupportedBitrate}};
  for (const auto& [key, value] : given) {
    if (!value->empty()) d[key] = *value;
  }
  return d;
}

void Kind::CheckIOState(validation::Validation& v, const peripheral::IOState& req) {
  v.Field("State", req.state).OmitEmpty().OneOf({"enabled", "disabled"});
}

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::can::Provider> provider)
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
  return std::make_unique<Service>(root, std::make_shared<osi::can::KRT3Provider>());
}

}  // namespace orvel::edge::api::can
