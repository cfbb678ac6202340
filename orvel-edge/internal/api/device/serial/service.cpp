#include "orvel-edge/internal/api/device/serial/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/serial/krt.h"

namespace orvel::edge::api::serial {

void Kind::Check(validation::Validation& v, const Info& req) {
  v.Field("Interface", req.interface).OmitEmpty().OneOf({"RS-232", "RS-485-2W", "RS-422", "RS-485-4W"});
  v.Field("PullUpDownResistor", req.pullUpDownResistor).OmitEmpty().OneOf({"enabled", "disabled"});
  v.Field("Terminator", req.terminator).OmitEmpty().OneOf({"enabled", "disabled"});
}

nlohmann::json Kind::Detail(const Info& req) {
  nlohmann::json d = nlohmann::json::object();
  const std::pair<const char*, const std::string*> given[] = {{"interface", &req.interface},
                                                              {"pullUpDownResistor", &req.pullUpDownResistor},
                                                              {"terminator", &req.terminator}};
  for (const auto& [key, value] : given) {
    if (!value->empty()) d[key] = *value;
  }
  return d;
}

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::serial::Provider> provider)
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
  return std::make_unique<Service>(root, std::make_shared<osi::serial::KRT3Provider>());
}

}  // namespace orvel::edge::api::serial
