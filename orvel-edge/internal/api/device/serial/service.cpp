/*
 * Supplies what the shared peripheral handlers need to know about serial ports: which setting
 * values a request may carry, which of them reach the audit detail, and the provider behind the
 * component.
 */
#include "orvel-edge/internal/api/device/serial/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/serial/krt.h"

namespace orvel::edge::api::serial {

// OmitEmpty lets a setting that was left out pass, so a PATCH may carry just one of the three.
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
    // Empty means not given: a request with only terminator "enabled" yields {"terminator":
    // "enabled"}.
    if (!value->empty()) d[key] = *value;
  }
  return d;
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::serial::KRT3Provider>());
}

}  // namespace orvel::edge::api::serial
