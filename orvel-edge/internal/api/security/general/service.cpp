/*
 * Serves the reading and changing of one settings record over HTTP. Start binds the two handlers
 * to the group path, and each one calls the shared provider and throws an HttpError when a step
 * fails. A change is parsed, read into the typed setting, checked, stored, recorded and answered
 * in that order, so a refused body reaches neither the settings nor the audit log.
 */
#include "orvel-edge/internal/api/security/general/service.h"

#include "common/jsonread.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/security/general/krt.h"

namespace orvel::edge::api::security::general {

namespace settings = osi::security::general;

Service::Service(core::Bootstrap& root, std::shared_ptr<const settings::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  // The handlers capture this, so the service has to outlive the routes it registers.
  g.GET("", [this](web::Context& c) { Get(c); });
  g.PATCH("", [this](web::Context& c) { Patch(c); });
  return {};
}

void Service::Get(web::Context& c) {
  auto s = provider_->GetSecuritySetting();
  if (!s) throw server::HttpError(500, s.error().message());
  c.res.Json(200, {{"data", s->ToJson()}});
}

void Service::Patch(web::Context& c) {
  auto doc = ParseJson(c.req.Body());
  if (!doc) throw server::HttpError(400, doc.error().message());
  auto req = settings::SecuritySetting::FromJson(*doc);
  if (!req) throw server::HttpError(400, req.error().message());

  // An absent mode passes this check and goes on to the provider, while an empty text is refused
  // just as "md5" is.
  validation::Validation v = validator_.Check("SecuritySetting");
  v.Field("FileVerificationMode", req->fileVerificationMode)
      .OneOf({settings::kModeSignature, settings::kModeChecksum, settings::kModeNone});
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());

  // The store comes before the audit post, so a failed write leaves no record of a change.
  if (auto st = provider_->SetSecuritySetting(*req); !st) throw server::HttpError(500, st.error().message());
  // The common step: the record carries a detail and no message arguments.
  const audit::client::Detail detail = {{"fileVerificationMode", req->fileVerificationMode
                                                                     ? audit::client::Detail(*req->fileVerificationMode)
                                                                     : audit::client::Detail(nullptr)}};
  (void)audit::client::post("MA47", "System", "", detail, {});
  c.res.Json(200, {{"data", req->ToJson()}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<settings::KRTProvider>());
}

}  // namespace orvel::edge::api::security::general
