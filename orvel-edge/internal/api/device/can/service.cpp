/*
 * Supplies the CAN checks and audit detail to the shared peripheral handlers, and builds the
 * component on a KRT3 provider.
 */
#include "orvel-edge/internal/api/device/can/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/can/krt.h"

namespace orvel::edge::api::can {

void Kind::Check(validation::Validation& v, const Info& req) {
  v.Field("Terminator", req.terminator).OmitEmpty().OneOf({"enabled", "disabled"});
}

nlohmann::json Kind::Detail(const Info& req) {
  // Starts as an explicit object because a default json is null, which is what a request with no
  // texts would otherwise return.
  nlohmann::json d = nlohmann::json::object();
  const std::pair<const char*, const std::string*> given[] = {
      {"deviceName", &req.deviceName},
      {"bitrate", &req.bitrate},
      {"terminator", &req.terminator},
      {"maximumSupportedBitrate", &req.maximumSupportedBitrate}};
  for (const auto& [key, value] : given) {
    // A request with only terminator "enabled" yields {"terminator": "enabled"}.
    if (!value->empty()) d[key] = *value;
  }
  return d;
}

void Kind::CheckIOState(validation::Validation& v, const peripheral::IOState& req) {
  v.Field("State", req.state).OmitEmpty().OneOf({"enabled", "disabled"});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::can::KRT3Provider>());
}

}  // namespace orvel::edge::api::can
