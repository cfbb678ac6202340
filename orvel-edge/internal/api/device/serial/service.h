// The serial ports resource: the component "serial", first of boot phase "device". Its
// Start registers, below "/api/v1/device/serials", the items and I/O-state groups of
// the peripheral kinds (peripheral/resource.h), in this order:
//
//   GET    ""                {"data": [Info...], "count": n}
//   GET    "/:name"          {"data": Info}
//   GET    "/:name/iostate"  {"data": {"state": ..., "supported": ...}}
//   PATCH  ""                [{"name": N, "interface"?, "pullUpDownResistor"?, "terminator"?}, ...]
//   PATCH  "/:name"          {"interface"?, "pullUpDownResistor"?, "terminator"?}
//   PUT    "/:name/iostate"  {"state": S} -> {"message": "Please reboot the device to take effect"}
//
// The resistors are checked against the interface the request sets, else the port's
// own. A PATCH is audited as CU01 "Serial \"<name>\"" with "uri" and each of the three
// settings the request gave; a change that fails part-way is not audited. An I/O state
// may be any word the tool takes, but never one it would read as an option (400).
//
//   phases[4].services = {{.name = "serial", .new_func = api::serial::New}, ...};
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
#include "orvel-edge/pkg/osi/device/serial/interface.h"

namespace orvel::edge::api::serial {

// What the shared handlers know of serial ports.
struct Kind {
  using Provider = osi::serial::Provider;
  using Info = osi::serial::Info;
  static constexpr std::string_view kBase = "/api/v1/device/serials";
  static constexpr std::string_view kAuditName = "Serial";
  static const Error& BadRequest() { return osi::serial::ErrBadRequest; }
  static void Check(validation::Validation& v, const Info& req);
  static nlohmann::json Detail(const Info& req);
  // Any text passes here; the provider refuses what the tool would misread.
  static void CheckIOState(validation::Validation&, const peripheral::IOState&) {}
};

using Service = peripheral::Service<Kind>;

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::serial
