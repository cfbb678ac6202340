// The CAN ports resource: the component "can" of boot phase "device". Its Start
// registers, below "/api/v1/device/cans", the items and I/O-state groups of the
// peripheral kinds (peripheral/resource.h), in this order:
//
//   GET    ""                {"data": [Info...], "count": n}
//   GET    "/:name"          {"data": Info}
//   GET    "/:name/iostate"  {"data": {"state": ..., "supported": ...}}
//   PATCH  ""                [{"name": N, "terminator"?: "enabled"|"disabled"}, ...]
//   PATCH  "/:name"          {"terminator"?: ...}  -> the port read again
//   PUT    "/:name/iostate"  {"state": ""|"enabled"|"disabled"}
//                            -> {"message": "Please reboot the device to take effect"}
//
// Only the terminator and the I/O state are set; "deviceName", "bitrate" and
// "maximumSupportedBitrate" of a request are only audited when given (CU01 "Can
// \"<name>\"", detail "uri" and each of the four texts the request gave non-empty).
//
//   phases[4].services = {..., {.name = "can", .new_func = api::can::New}, ...};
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
#include "orvel-edge/pkg/osi/device/can/interface.h"

namespace orvel::edge::api::can {

// What the shared handlers know of CAN ports.
struct Kind {
  using Provider = osi::can::Provider;
  using Info = osi::can::Info;
  static constexpr std::string_view kBase = "/api/v1/device/cans";
  static constexpr std::string_view kAuditName = "Can";
  static const Error& BadRequest() { return osi::can::ErrBadRequest; }
  static void Check(validation::Validation& v, const Info& req);
  static nlohmann::json Detail(const Info& req);
  static void CheckIOState(validation::Validation& v, const peripheral::IOState& req);
};

using Service = peripheral::Service<Kind>;

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::can
