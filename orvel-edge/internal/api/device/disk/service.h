// The disks resource: the component "disk" of boot phase "device". Its Start registers,
// below "/api/v1/device/disks", the items and I/O-state groups of the peripheral kinds
// (peripheral/resource.h), in this order:
//
//   GET    ""                {"data": [Info...], "count": n}
//   GET    "/:name"          {"data": Info}
//   GET    "/:name/iostate"  {"data": {"state": ..., "supported": ...}}
//   PATCH  ""                [{"name": N, "automountSetting"?: "true"|"false"}, ...]
//   PATCH  "/:name"          {"automountSetting"?: "true"|"false"}
//   PUT    "/:name/iostate"  {"state": ""|"enabled"|"disabled"}
//                            -> {"message": "Please reboot the device to take effect"}
//
// The system disk and a disabled disk offer no automount change (400). A PATCH is
// audited as CU01 "Disk \"<name>\"" with "uri" and "automountSetting" (empty when the
// request gave none). A disk's health never fails a read.
//
//   phases[4].services = {..., {.name = "disk", .new_func = api::disk::New}, ...};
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
#include "orvel-edge/pkg/osi/device/disk/interface.h"

namespace orvel::edge::api::disk {

// What the shared handlers know of disks.
struct Kind {
  using Provider = osi::disk::Provider;
  using Info = osi::disk::Info;
  static constexpr std::string_view kBase = "/api/v1/device/disks";
  static constexpr std::string_view kAuditName = "Disk";
  static const Error& BadRequest() { return osi::disk::ErrBadRequest; }
  static void Check(validation::Validation& v, const Info& req);
  static nlohmann::json Detail(const Info& req) { return {{"automountSetting", req.automountSetting}}; }
  static void CheckIOState(validation::Validation& v, const peripheral::IOState& req);
};

using Service = peripheral::Service<Kind>;

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::disk
