// The buzzers resource: the component "buzzer" of boot phase "device". Its Start
// registers, below "/api/v1/device/buzzers", the items group of the peripheral kinds
// (peripheral/resource.h):
//
//   GET    ""        {"data": [Info...], "count": n}
//   GET    "/:name"  {"data": Info}
//   PATCH  ""        [{"name": N, "state"?: "on"|"off"}, ...]  -> the buzzers read again
//   PATCH  "/:name"  {"state"?: "on"|"off"}                    -> the buzzer read again
//
// A state other than "on" or "off" answers 400 'Info.State' ... 'oneof' before any tool
// call. Each buzzer set is audited as CU01 "Buzzer \"<name>\"" with the detail "uri" and
// "state" (as the request gave it, empty when it gave none).
//
//   phases[4].services = {..., {.name = "buzzer", .new_func = api::buzzer::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator, which locks internally.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/device/peripheral/service.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/buzzer/interface.h"

namespace orvel::edge::api::buzzer {

// What the shared handlers know of buzzers.
struct Kind {
  using Provider = osi::buzzer::Provider;
  using Info = osi::buzzer::Info;
  static constexpr std::string_view kBase = "/api/v1/device/buzzers";
  static constexpr std::string_view kAuditName = "Buzzer";
  static const Error& BadRequest() { return osi::buzzer::ErrBadRequest; }
  static void Check(validation::Validation& v, const Info& req);
  static nlohmann::json Detail(const Info& req);
};

using Service = peripheral::Service<Kind>;

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::buzzer
