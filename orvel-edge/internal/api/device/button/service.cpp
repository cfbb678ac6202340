#include "orvel-edge/internal/api/device/button/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/button/krt.h"

namespace orvel::edge::api::button {

void Kind::FilePartFailure(const Error& e) { throw server::HttpError(400, e.message()); }

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::button::Provider> provider)
    : root_(root), resource_(provider, validator_), actions_(provider) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group(Kind::kBase);
  g.GET("", [this](web::Context& c) { resource_.GetInfos(c); });
  g.GET("/:name", [this](web::Context& c) { resource_.GetInfoByName(c); });
  g.GET("/actions", [this](web::Context& c) { actions_.List(c); });
  g.PATCH("", [this](web::Context& c) { resource_.PatchInfos(c); });
  g.PATCH("/:name", [this](web::Context& c) { resource_.PatchInfoByName(c); });
  g.POST("/actions/upload", [this](web::Context& c) { actions_.Upload(c); });
  g.DELETE("/actions/:name", [this](web::Context& c) { actions_.Delete(c); });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::button::KRT3Provider>());
}

}  // namespace orvel::edge::api::button
