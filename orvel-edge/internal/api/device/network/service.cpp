/*
 * Registers two POST actions that finish or discard pending network configuration through the
 * connection manager's functions. Each action throws at its first failing step, so the audit
 * record and the success answer are reached only when every step has succeeded. The handlers are
 * free functions that keep no state of their own.
 */
#include "orvel-edge/internal/api/device/network/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::api::network {
namespace {

namespace zrb = osi::network::core;

void Apply(web::Context& c) {
  if (auto st = zrb::ReloadZRBSetting(); !st) throw server::HttpError(500, st.error().message());
  // Saving comes second, so a configuration that fails to reload is not saved. If the save itself
  // fails, nothing here undoes the reload.
  if (auto st = zrb::SaveZRBSetting(); !st) throw server::HttpError(500, st.error().message());
  audit::client::PostByUser(c, "MA26", nullptr, {"Apply network configuration"});
  c.res.Json(200, {{"message", "Reload successful"}});
}

void Reset(web::Context& c) {
  if (auto st = zrb::ResetZRBSetting(); !st) throw server::HttpError(500, st.error().message());
  audit::client::PostByUser(c, "MA26", nullptr, {"Reset network configuration"});
  c.res.Json(200, {{"message", "Reset successful"}});
}

}  // namespace

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group(kGroupPath);
  g.POST("/apply", Apply);
  g.POST("/reset", Reset);
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) { return std::make_unique<Service>(root); }

}  // namespace orvel::edge::api::network
