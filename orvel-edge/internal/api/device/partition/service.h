// The partitions resource: the component "partition" of boot phase "device". Its Start
// registers, below "/api/v1/device/partitions", the items group of the peripheral kinds
// (peripheral/resource.h) and the usage of one partition:
//
//   GET    ""              {"data": [Info...], "count": n}
//   GET    "/:name"        {"data": Info}
//   PATCH  ""              [{"name": N, "mounted"?: bool}, ...]  -> the partitions read again
//   PATCH  "/:name"        {"mounted"?: bool}                    -> the partition read again
//   GET    "/:name/usage"  {"data": {"total", "free", "used", "percent", "unit"}}
//
// A partition of the system disk offers no "mounted" change (400). Each PATCH record
// is audited as CU01 "Partitions \"<name>\"" with the detail "uri" and "mounted" (null
// when the request has none). Any failure of the usage route answers 500.
//
//   phases[4].services = {..., {.name = "partition", .new_func = api::partition::New}, ...};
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
#include "orvel-edge/pkg/osi/device/partition/interface.h"

namespace orvel::edge::api::partition {

// What the shared handlers know of partitions.
struct Kind {
  using Provider = osi::partition::Provider;
  using Info = osi::partition::Info;
  static constexpr std::string_view kBase = "/api/v1/device/partitions";
  static constexpr std::string_view kAuditName = "Partitions";
  static const Error& BadRequest() { return osi::partition::ErrBadRequest; }
  // A partition record carries no request rules.
  static void Check(validation::Validation&, const Info&) {}
  static nlohmann::json Detail(const Info& req);
};

// The items group, then the usage route.
class Service final : public peripheral::Service<Kind> {
 public:
  using peripheral::Service<Kind>::Service;

 private:
  void AddRoutes(web::RouterGroup& g) override;
  void GetUsage(web::Context& c) const;
};

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::partition
