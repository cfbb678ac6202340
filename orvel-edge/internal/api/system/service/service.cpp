/*
 * Serves reads and changes of allow-listed systemd units over HTTP, turning provider results into
 * JSON and failures into thrown HttpErrors. A change keeps a fixed order: check the name, take the
 * old record, set the wanted states, then read the unit again for the answer. ChangeMessage
 * compares two records to decide whether an audit record is posted and how it reads; the single
 * route gives it the re-read record, the list route the requested one.
 */
#include "orvel-edge/internal/api/system/service/service.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/jsonread.h"
#include "common/root.h"
#include "common/strings.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/system/service/krt.h"

namespace orvel::edge::api::service {
namespace {

using osi::service::Info;

// The body as one JSON value; an empty body reads "EOF", as the JSON binding words it.
Result<nlohmann::json> ReadBody(std::string_view body) {
  // Tested before parsing, so a body of nothing but whitespace also reads as EOF.
  if (TrimSpace(body).empty()) return Fail(Error::New("EOF"));
  return ParseJson(body);
}

// Throws instead of returning a status, so a handler stops here before the provider is asked about
// a bad name.
void CheckName(const std::string& name) {
  if (auto st = validation::ValidateName(name); !st) throw server::HttpError(400, st.error().message());
}

// A name that is not on the allow-list, or names no unit, is not found (404); any
// other failure is the device's (500).
server::HttpError ProviderError(const Error& err) {
  return server::HttpError(err.Is(osi::service::ErrServiceNotFound) ? 404 : 500, err.message());
}

// Starts from an explicit array, so that no records give [] and not null.
nlohmann::ordered_json ListJson(const std::vector<Info>& infos) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const Info& i : infos) data.push_back(i.ToJson());
  return data;
}

}  // namespace

std::optional<std::string> ChangeMessage(const Info& old, const Info& want) {
  // A wanted state is the same only if the old one is known and equal. Wanting active false
  // against an unknown old state makes same_active false, so a message is built.
  const bool same_active = !want.active || (old.active && *want.active == *old.active);
  const bool same_enabled = !want.enabled || (old.enabled && *want.enabled == *old.enabled);
  if (same_active && same_enabled) return std::nullopt;
  // A state that was not asked for is filled from the old record: active and enabled before, with
  // only active false wanted, reads "deactivate and enabled". At least one state is wanted at this
  // point, so words cannot stay empty.
  const std::optional<bool> active = want.active ? want.active : old.active;
  const std::optional<bool> enabled = want.enabled ? want.enabled : old.enabled;
  std::vector<std::string_view> words;
  if (active) words.push_back(*active ? "active" : "deactivate");
  if (enabled) words.push_back(*enabled ? "enabled" : "disabled");
  return fmt::format("Set service {} {}", want.name, fmt::join(words, " and "));
}

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::service::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.GET("", [this](web::Context& c) { List(c); });
  g.GET("/:name", [this](web::Context& c) { GetOne(c); });
  g.PATCH("", [this](web::Context& c) { PatchList(c); });
  g.PATCH("/:name", [this](web::Context& c) { PatchOne(c); });
  return {};
}

void Service::List(web::Context& c) {
  auto infos = provider_->GetInfos();
  if (!infos) throw server::HttpError(500, infos.error().message());
  c.res.Json(200, {{"data", ListJson(*infos)}, {"count", infos->size()}});
}

void Service::GetOne(web::Context& c) {
  const std::string name = c.req.Param("name");
  CheckName(name);
  auto info = provider_->GetInfoByName(name);
  if (!info) throw ProviderError(info.error());
  c.res.Json(200, {{"data", info->ToJson()}});
}

Info Service::OldRecord(const std::string& name) const {
  auto old = provider_->GetInfoByName(name);
  // A failed lookup is no error here. Both states stay unknown, and the SetInfo that follows
  // decides whether the request fails.
  return old ? std::move(*old) : Info{.name = name};
}

void Service::PatchOne(web::Context& c) {
  const std::string name = c.req.Param("name");
  CheckName(name);
  auto doc = ReadBody(c.req.Body());
  if (!doc) throw server::HttpError(400, doc.error().message());
  auto want = Info::FromJson(*doc);
  if (!want) throw server::HttpError(400, want.error().message());
  // The path decides which unit changes; a name in the body is overwritten before SetInfo sees it.
  want->name = name;

  // Must be read before SetInfo, or old and fresh would both show the state after the change and
  // ChangeMessage would find no difference.
  const Info old = OldRecord(name);
  if (auto st = provider_->SetInfo(*want); !st) throw ProviderError(st.error());
  auto fresh = provider_->GetInfoByName(name);
  if (!fresh) throw server::HttpError(500, fresh.error().message());
  c.res.Json(200, {{"data", fresh->ToJson()}});
  // What systemd reports after the change, not what was asked for.
  if (auto msg = ChangeMessage(old, *fresh)) audit::client::PostByUser(c, "MA21", nullptr, {*msg});
}

void Service::PatchList(web::Context& c) {
  auto doc = ReadBody(c.req.Body());
  if (!doc) throw server::HttpError(400, doc.error().message());
  // null passes as an empty list; an object or a scalar is refused.
  if (!doc->is_array() && !doc->is_null()) {
    throw server::HttpError(400, ValueReadError(JsonTypeName(*doc), ValueKind::kObjectList).message());
  }
  // The whole body is converted before the first unit is touched, so one unreadable record, even
  // the last, refuses the request with nothing changed. Names are checked later, one by one in the
  // loop below.
  std::vector<Info> wants;
  if (doc->is_array()) {
    for (const nlohmann::json& e : *doc) {
      auto want = Info::FromJson(e);
      if (!want) throw server::HttpError(400, want.error().message());
      wants.push_back(std::move(*want));
    }
  }
  // Records handled before a failure stay changed and audited.
  nlohmann::ordered_json data = wants.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::array();
  // Without records the loop is skipped and data stays null, so [] and null both answer null with
  // count 0.
  for (const Info& want : wants) {
    CheckName(want.name);
    const Info old = OldRecord(want.name);
    if (auto st = provider_->SetInfo(want); !st) throw ProviderError(st.error());
    // Posted straight after SetInfo, so the change is audited even if the re-read below fails.
    if (auto msg = ChangeMessage(old, want)) audit::client::PostByUser(c, "MA21", nullptr, {*msg});
    auto fresh = provider_->GetInfoByName(want.name);
    if (!fresh) throw server::HttpError(500, fresh.error().message());
    data.push_back(fresh->ToJson());
  }
  c.res.Json(200, {{"data", std::move(data)}, {"count", wants.size()}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::service::KRTProvider>(
                                             RootPath(osi::service::kConfigPath), RootPath(osi::service::kCustomPath)));
}

}  // namespace orvel::edge::api::service
