/*
 * Serves the device's route list by turning provider results into JSON and failures into thrown
 * HTTP errors. The handlers dereference a result straight after its failure check, so they rely on
 * the netif helpers not returning on failure. A change passes through body reading, field check
 * and duplicate check before the provider is asked to write it, and the answer is then read back
 * from the provider.
 */
#include "orvel-edge/internal/api/device/network/route/service.h"

#include <set>

#include "orvel-edge/internal/api/device/network/netif/netif.h"
#include "orvel-edge/pkg/osi/device/network/route/krt.h"

namespace orvel::edge::api::network::route {

namespace rt = osi::network::route;

Service::Service(core::Bootstrap& root, std::shared_ptr<const rt::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group(kGroupPath);
  // The handlers capture this, so the service must outlive the routes it registers.
  g.GET("", [this](web::Context& c) { GetInfo(c); });
  g.GET("/settings", [this](web::Context& c) { GetSettings(c); });
  g.PUT("/settings", [this](web::Context& c) { PutSettings(c); });
  return {};
}

void Service::GetInfo(web::Context& c) const {
  auto info = provider_->GetInfo();
  if (!info) netif::Fail500(info.error());
  c.res.Json(200, {{"data", rt::ToJson(*info)}});
}

void Service::GetSettings(web::Context& c) const {
  auto s = provider_->GetSettings();
  if (!s) netif::Fail500(s.error());
  c.res.Json(200, {{"data", rt::ToJson(*s)}});
}

void Service::PutSettings(web::Context& c) const {
  const bool immediate = netif::Immediate(c.req);
  auto s = netif::ReadBody<rt::Settings>(c.req);
  validation::Validation v = validate_.Check("Settings");
  v.Field("RouteList", s.RouteList).Required();
  // Has to end the request when RouteList is absent, because the loop below dereferences that
  // optional.
  netif::Require(v);
  // Each name once: the failover list is an order of distinct interfaces.
  std::set<std::string_view> seen;
  // The set holds views into the strings of s.RouteList, so the list must not change while the
  // loop runs. With ["a", "b", "a"] the third insert reports false and the request ends before
  // SetSettings.
  for (const std::string& name : *s.RouteList) {
    if (!seen.insert(name).second) throw server::HttpError(400, fmt::format("duplicate route interface: {}", name));
  }
  // An unknown interface is the caller's mistake and gives 400; any other provider error gives
  // 500.
  if (auto st = provider_->SetSettings(s, immediate); !st) {
    throw server::HttpError(st.error().Is(rt::ErrRouteInterfaceNotFound) ? 400 : 500, st.error().message());
  }
  // A failure here answers 500 although the new list has already been set.
  auto now = provider_->GetSettings();
  if (!now) netif::Fail500(now.error());
  c.res.Json(200, {{"data", rt::ToJson(*now)}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<const rt::KRT3Provider>());
}

}  // namespace orvel::edge::api::network::route
