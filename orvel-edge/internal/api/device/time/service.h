// The time resources: the component "time" of boot phase "device". Its Start registers:
//
//   GET   /api/v1/device/time       {"data": {"timeUTC", "timeLocal", "timezone"}}
//   PATCH /api/v1/device/time       {"timeUTC"?: RFC 3339, "timezone"?: zone} -> the record read afresh
//   GET   /api/v1/device/timezone   {"data": [{"name", "cca2", "offset"}, ...], "count": n}
//   GET   /api/v1/device/timesync   {"data": {"autoTimesync", "autoTimesyncMethod", "synchronized"}}
//   PATCH /api/v1/device/timesync   {"autoTimesync"?: bool} -> the record read afresh
//
// PATCH of the time refuses with 400, before any tool runs, a body that does not read as
// the record (the reader's message; an empty body "EOF"), a time while synchronisation is
// on ("autoTimesync is enabled. Disable timesync via /device/timesync api first"), a
// time that is not RFC 3339 ("invalid time format (RFC3339)") and a zone that is not a
// loadable zone name ("failed to load timezone location '%s': %w"). It sets the clock,
// then the zone; each change that took effect is recorded ("MA27", "Set time UTC %s",
// "Set timezone %s", as the acting user, no detail) as soon as it did, so a failing zone
// change (500) still leaves the clock's record. PATCH of time sync enables and starts,
// or disables and stops, the service and records "Set auto timesync enabled"/"disabled".
// A failing back-end answers 500 with its error text.
//
//   phases[4].services = {..., {.name = "time", .new_func = api::time::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/time/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::time {

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::time::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void GetTime(web::Context& c);
  void PatchTime(web::Context& c);
  void GetTimezones(web::Context& c);
  void GetTimesync(web::Context& c);
  void PatchTimesync(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::time::Provider> provider_;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::time
