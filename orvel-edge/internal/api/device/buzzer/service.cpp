/*
 * Supplies the buzzer's state check and audit detail to the shared peripheral handlers, and builds
 * the component on a KRT3 provider.
 */
#include "orvel-edge/internal/api/device/buzzer/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/buzzer/krt.h"

namespace orvel::edge::api::buzzer {

void Kind::Check(validation::Validation& v, const Info& req) {
  // An empty state skips OneOf; "on" passes it, "blink" does not.
  v.Field("State", req.state).OmitEmpty().OneOf({"on", "off"});
}

nlohmann::json Kind::Detail(const Info& req) { return {{"state", req.state}}; }

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::buzzer::KRT3Provider>());
}

}  // namespace orvel::edge::api::buzzer
