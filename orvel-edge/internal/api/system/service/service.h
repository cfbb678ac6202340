// The systemd service allow-list resource: the component "service" of boot phase
// "system_maintenance". Its Start registers, below "/api/v1/system/services":
//
//   GET   ""        {"data": [Info...], "count": n}     every listed unit that exists
//   GET   "/:name"  {"data": Info}
//   PATCH ""        [Info...]  -> {"data": [re-read Info...], "count": n}
//   PATCH "/:name"  Info       -> {"data": re-read Info}
//
// Info is {"name", "description", "active", "enabled"}; a request's "active" and
// "enabled" are the wanted states (absent or null: no change), its description is
// ignored. A path or record name that breaks the name rule, and a body that does not
// read, answer 400; every back-end failure answers 500 with its text, also a name that
// is not listed ("service %s not found") or a listed unit systemd does not know
// ("service %s does not exist" on PATCH). A change that asked for a different state
// posts MA21 "Set service <name> <words>" as the acting user, without detail.
//
//   phases[5].services = {..., {.name = "service", .new_func = api::service::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share only the stateless provider.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/system/service/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::service {

inline constexpr std::string_view kGroupPath = "/api/v1/system/services";

// The MA21 message of a change from `old` to `want`: "Set service <name> <words>", the
// words for the wanted (else the old) running state and boot setting joined by " and "
// ("active"/"deactivate", "enabled"/"disabled"); nullopt when `want` asks for no state
// that differs from a known old one.
std::optional<std::string> ChangeMessage(const osi::service::Info& old, const osi::service::Info& want);

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::service::Provider> provider);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void List(web::Context& c);
  void GetOne(web::Context& c);
  void PatchList(web::Context& c);
  void PatchOne(web::Context& c);

  // The record before a change: the provider's, or the name alone.
  osi::service::Info OldRecord(const std::string& name) const;

  core::Bootstrap& root_;
  std::shared_ptr<const osi::service::Provider> provider_;
};

// The component with the KRT3 platform's provider on the device's allow-list files.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::service
