#include "orvel-edge/internal/api/device/info/hostname/service.h"

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/info/hostname/krt.h"

namespace orvel::edge::api::hostname {
namespace {

namespace host = osi::hostname;

constexpr size_t kMaxNameLength = 64;

// The request record; a body without any JSON value reads "EOF", as the JSON binding of
// the other resources words it.
Result<host::Info> ReadRequest(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail(Error::New("EOF"));
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  return host::Info::FromJson(*doc);
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const host::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  auto g = root_.Router().Group("/api/v1/device/info/hostname");
  g.GET("", [this](web::Context& c) { Get(c); });
  g.PATCH("", [this](web::Context& c) { Patch(c); });
  return {};
}

void Service::Get(web::Context& c) {
  auto info = provider_->GetInfo();
  if (!info) throw server::HttpError(500, info.error().message());
  c.res.Json(200, {{"data", info->ToJson()}});
}

void Service::Patch(web::Context& c) {
  auto current = provider_->GetInfo();
  if (!current) throw server::HttpError(500, current.error().message());
  auto req = ReadRequest(c.req.Body());
  if (!req) throw server::HttpError(400, req.error().message());

  validation::Validation v = validator_.Check("Info");
  // The name goes to hostnamectl and into /etc/hosts: nothing but a host name may pass.
  v.Field("Name", req->name).OmitEmpty().Min(1).Max(kMaxNameLength).Rule("hostname", [](const std::string& name) {
    return host::IsValidHostname(name);
  });
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());

  if (!req->name.empty()) {
    if (req->autoSync == true) throw server::HttpError(400, "autoSync enabled, name must not be set");
    if (!req->autoSync && current->autoSync == true) {
      throw server::HttpError(400, "autoSync enabled, must be disabled to set name");
    }
  }

  if (auto st = provider_->SetInfo(*req); !st) {
    log_.Error("failed to change the host name settings: {}", st.error());
    // A request is applied whole or not at all: when the name could not be set after
    // automatic naming was switched, the switch goes back to what it was.
    if (!req->name.empty() && req->autoSync && current->autoSync && *req->autoSync != *current->autoSync) {
      (void)provider_->SetInfo({.name = "", .autoSync = current->autoSync});
    }
    throw server::HttpError(500, st.error().message());
  }
  auto fresh = provider_->GetInfo();
  if (!fresh) throw server::HttpError(500, fresh.error().message());
  c.res.Json(200, {{"data", fresh->ToJson()}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<host::KRT3Provider>());
}

}  // namespace orvel::edge::api::hostname
