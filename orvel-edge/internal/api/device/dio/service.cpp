/*
 * Supplies the digital I/O checks, audit detail and upload error mapping to the shared peripheral
 * handlers, and builds the component on a KRT3 provider.
 */
#include "orvel-edge/internal/api/device/dio/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/dio/krt.h"

namespace orvel::edge::api::dio {

void Kind::Check(validation::Validation& v, const Info& req) {
  // Each field is judged alone, so direction "input" together with state "high" passes here.
  v.Field("State", req.state).OmitEmpty().OneOf({"high", "low"});
  v.Field("Event", req.event).OmitEmpty().OneOf({"none", "rising", "falling", "change"});
  v.Field("Direction", req.direction).OmitEmpty().OneOf({"input", "output"});
}

nlohmann::json Kind::Detail(const Info& req) {
  // Active is recorded unconditionally, while empty texts are left out below.
  nlohmann::json d = {{"active", req.active}};
  const std::pair<const char*, const std::string*> given[] = {
      {"state", &req.state}, {"event", &req.event}, {"direction", &req.direction}, {"hookName", &req.hookName}};
  for (const auto& [key, value] : given) {
    if (!value->empty()) d[key] = *value;
  }
  return d;
}

void Kind::FilePartFailure(const Error& e) {
  // The missing file must be tested first, since the throw below turns whatever remains into a
  // 500.
  if (e.Is(web::ErrMissingFile)) throw server::HttpError(400, "missing 'file' in form-data");
  throw server::HttpError(500, e.message());
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::dio::KRT3Provider>());
}

}  // namespace orvel::edge::api::dio
