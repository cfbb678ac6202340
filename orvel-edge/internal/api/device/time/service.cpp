/*
 * Answers the clock, zone and time synchronisation routes by reading or changing the device
 * through one shared provider. A handler throws an HTTP error as soon as a step fails, 400 for a
 * bad request and 500 for a failing provider, so no later step runs. Both PATCH handlers finish
 * through the matching GET handler, so their answer is what the device reports after the change
 * and not an echo of the request.
 */
#include "orvel-edge/internal/api/device/time/service.h"

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/device/time/krt.h"
#include "orvel-edge/pkg/osi/device/time/krt_mapper.h"

namespace orvel::edge::api::time {
namespace {

namespace osi_time = osi::time;

constexpr std::string_view kAuditId = "MA27";

// The request record; a body without any JSON value reads "EOF", as the JSON binding of
// the other resources words it.
template <class Record>
Result<Record> ReadRequest(std::string_view body) {
  // Tested before parsing, so a body of spaces alone also reads "EOF" instead of giving the
  // parser's own message.
  if (TrimSpace(body).empty()) return Fail(Error::New("EOF"));
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  return Record::FromJson(*doc);
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi_time::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

// The handlers capture this, so the service has to outlive the serving of these routes.
Status Service::Start() {
  auto g = root_.Router().Group("/api/v1/device");
  g.GET("/time", [this](web::Context& c) { GetTime(c); });
  g.PATCH("/time", [this](web::Context& c) { PatchTime(c); });
  g.GET("/timezone", [this](web::Context& c) { GetTimezones(c); });
  g.GET("/timesync", [this](web::Context& c) { GetTimesync(c); });
  g.PATCH("/timesync", [this](web::Context& c) { PatchTimesync(c); });
  return {};
}

void Service::GetTime(web::Context& c) {
  auto info = provider_->GetInfo();
  if (!info) throw server::HttpError(500, info.error().message());
  c.res.Json(200, {{"data", info->ToJson()}});
}

void Service::PatchTime(web::Context& c) {
  // Asked before the body is read, so even a refused request costs this one query of the service
  // state.
  const bool syncing = provider_->IsAutoTimesync();
  auto req = ReadRequest<osi_time::Info>(c.req.Body());
  if (!req) throw server::HttpError(400, req.error().message());

  if (!req->timeUTC.empty()) {
    // Comes before the format check: with synchronisation on, a malformed time gets this message
    // too.
    if (syncing) throw server::HttpError(400, "autoTimesync is enabled. Disable timesync via /device/timesync api first");
    if (!osi_time::IsRFC3339(req->timeUTC)) throw server::HttpError(400, "invalid time format (RFC3339)");
  }
  // A zone that cannot be set is refused before the clock is touched.
  if (!req->timezone.empty()) {
    if (auto st = osi_time::CheckTimezone(req->timezone); !st) throw server::HttpError(400, st.error().message());
  }

  // One step at a time, each recorded once it took effect: a zone change that fails
  // after the clock was set must not hide that the clock changed.
  if (!req->timeUTC.empty()) {
    // Only timeUTC is filled in; the zone stays empty, so this call leaves it alone.
    if (auto st = provider_->SetInfo({.timeUTC = req->timeUTC}); !st) {
      throw server::HttpError(500, st.error().message());
    }
    audit::client::PostByUser(c, kAuditId, nullptr, {fmt::format("Set time UTC {}", req->timeUTC)});
  }
  if (!req->timezone.empty()) {
    if (auto st = provider_->SetInfo({.timezone = req->timezone}); !st) {
      throw server::HttpError(500, st.error().message());
    }
    audit::client::PostByUser(c, kAuditId, nullptr, {fmt::format("Set timezone {}", req->timezone)});
  }
  // A failure in this read answers 500 although the changes above are already made and recorded.
  GetTime(c);
}

void Service::GetTimezones(web::Context& c) {
  auto zones = provider_->GetTimezones();
  if (!zones) throw server::HttpError(500, zones.error().message());
  nlohmann::ordered_json data = nullptr;  // no entry: null, as an empty list has always read
  // The first push_back turns the null into an array.
  for (const osi_time::ZoneEntity& z : *zones) data.push_back(z.ToJson());
  c.res.Json(200, {{"data", std::move(data)}, {"count", zones->size()}});
}

void Service::GetTimesync(web::Context& c) { c.res.Json(200, {{"data", provider_->GetTimesyncInfo().ToJson()}}); }

void Service::PatchTimesync(web::Context& c) {
  auto req = ReadRequest<osi_time::TimesyncInfo>(c.req.Body());
  if (!req) throw server::HttpError(400, req.error().message());
  // An absent or null autoTimesync leaves the service untouched, while an explicit false switches
  // it off.
  if (req->autoTimesync) {
    const bool on = *req->autoTimesync;
    if (auto st = provider_->SetAutoTimesync(on); !st) throw server::HttpError(500, st.error().message());
    audit::client::PostByUser(c, kAuditId, nullptr,
                              {on ? "Set auto timesync enabled" : "Set auto timesync disabled"});
  }
  GetTimesync(c);
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi_time::KRTProvider>());
}

}  // namespace orvel::edge::api::time
