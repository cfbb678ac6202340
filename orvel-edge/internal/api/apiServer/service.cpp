#include "orvel-edge/internal/api/apiServer/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::api::apiserver {
namespace {

const edgef::Logger kLog("apiServer");

}  // namespace

Status Service::Start() {
  web::Router& router = root_.Router();
  web::RouterGroup api = router.Group("/api/");
  api.GET("/_/ping", [](web::Context& c) { c.res.Json(200, {{"data", "pong"}}); });
  // Thrown, so that the recovery stage answers it with the error envelope.
  router.NoRoute({[](web::Context&) { throw server::HttpError(404, "404 page not found"); }});
  kLog.Info("API server ready");
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) { return std::make_unique<Service>(root); }

}  // namespace orvel::edge::api::apiserver
