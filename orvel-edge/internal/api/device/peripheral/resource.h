// The REST handlers that the seven interface-manager kinds share: the items group
// (list, one item, PATCH of one item or of a list) and the I/O-state group (read, PUT
// with a reboot message), with their checks, status codes and audit records. A kind's
// component describes itself in a small `Kind` and registers the handlers it has:
//
//   struct Kind {
//     using Provider = osi::can::Provider;
//     using Info = osi::can::Info;                          // FromJson, ToJson, name
//     static constexpr std::string_view kBase = "/api/v1/device/cans";
//     static constexpr std::string_view kAuditName = "Can";
//     static const Error& BadRequest();                     // osi::can::ErrBadRequest
//     static void Check(validation::Validation& v, const Info& req);      // 'Info.*'
//     static nlohmann::json Detail(const Info& req);        // audit keys besides "uri"
//     static void CheckIOState(validation::Validation& v, const IOState& req);  // I/O state
//   };
//   peripheral::Resource<Kind> r(provider, validator);
//   g.GET("", [&r](web::Context& c) { r.GetInfos(c); });
//
// What every handler does, in order: an item name from the path (and each name of a
// PATCH list) must pass validation::ValidateArgName, else 400 before any tool call (a
// leading "-" would read as the tool's option); a body that does not read as the
// record answers 400 with the reader's message ("EOF" when empty); the record check
// answers 400 with the validator's lines; a provider failure that carries the kind's
// bad-request error answers 400, a failed read or change of an item whose name the
// kind's list (read once more) lacks 404, any other 500. A PATCH posts "CU01" ("<audit name>
// \"<name>\"", detail "uri" and the kind's keys) after each record that was set, also
// when nothing needed changing, then answers the item read again; a PATCH list is
// handled record by record, and the records before a failing one stay changed and
// audited. A PUT of an I/O state posts "CU01" with " iostate" appended. The I/O-state
// routes answer provider failures as the item routes do: 400 for the bad-request error
// (a state refused before any tool call), 404 for an item the kind lacks (asked when
// the item's state could not be read), else 500.
//
// Handlers run on the server's request threads; a Resource holds only the stateless
// provider and a reference to its component's validator, and may serve them all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/error.h"
#include "common/jsonread.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/peripheral/iostate.h"

namespace orvel::edge::api::peripheral {

using IOState = osi::peripheral::IOState;

inline constexpr std::string_view kRebootMessage = "Please reboot the device to take effect";

// 400 with the name rule's message unless `name` passes validation::ValidateArgName.
void CheckName(std::string_view name);
// The request body as one JSON value; 400 with the reader's message ("EOF" for an
// empty body).
nlohmann::json ReadBody(const web::Request& req);
// 400 with the validator's lines when the check failed.
void ThrowIfInvalid(const validation::Validation& v);
// The answer to a failed provider call: 400 when `e` carries `bad_request`, else 500,
// with the error's text.
[[noreturn]] void ThrowProviderError(const Error& e, const Error& bad_request);
// The route base less "/api/v1", "/", the name, then `suffix`: "/device/cans/CAN1".
std::string Uri(std::string_view base, std::string_view name, std::string_view suffix = "");
// Posts "CU01" as the acting user with the one message argument `<audit name>
// "<name>"<suffix>`.
void PostChange(const web::Context& c, std::string_view audit_name, std::string_view name, std::string_view suffix,
                const nlohmann::json& detail);

template <class K>
class Resource {
 public:
  using Provider = typename K::Provider;
  using Info = typename K::Info;

  Resource(std::shared_ptr<const Provider> provider, const validation::Validator& validator)
      : provider_(std::move(provider)), validator_(validator) {}

  const Provider& provider() const { return *provider_; }

  // The answer to a failed provider call for the item `name`: 400 when it carries the
  // kind's bad-request error, 404 when the kind has no item of that name (rather than
  // the tool's failure with its command line), else 500 with the error's text.
  [[noreturn]] void ThrowItemError(std::string_view name, const Error& e) const {
    if (!e.Is(K::BadRequest())) ThrowIfUnknown(name);
    ThrowProviderError(e, K::BadRequest());
  }
  // 404 "<kind> "<name>" not found" when the list of items, read anew, lacks `name`;
  // nothing when it holds it or cannot be read.
  void ThrowIfUnknown(std::string_view name) const {
    auto infos = provider_->GetInfos();
    if (!infos) return;
    for (const Info& info : *infos) {
      if (info.name == name) return;
    }
    throw server::HttpError(404, fmt::format("{} {} not found", K::kAuditName, Quote(name)));
  }

  // GET (base): {"data": [...], "count": n}.
  void GetInfos(web::Context& c) const {
    auto infos = provider_->GetInfos();
    if (!infos) throw server::HttpError(500, infos.error().message());
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const Info& info : *infos) data.push_back(info.ToJson());
    c.res.Json(200, {{"data", std::move(data)}, {"count", infos->size()}});
  }

  // GET "/:name": {"data": Info}.
  void GetInfoByName(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    auto info = provider_->GetInfoByName(name);
    if (!info) ThrowItemError(name, info.error());
    c.res.Json(200, {{"data", info->ToJson()}});
  }

  // PATCH (base): a list of records, each set, audited and read again in turn.
  void PatchInfos(web::Context& c) const {
    const nlohmann::json body = ReadBody(c.req);
    std::vector<Info> reqs;
    if (!body.is_null()) {
      if (!body.is_array()) {
        throw server::HttpError(400, ValueReadError(JsonTypeName(body), ValueKind::kObjectList).message());
      }
      reqs.reserve(body.size());
      for (const nlohmann::json& element : body) {
        auto req = Info::FromJson(element);
        if (!req) throw server::HttpError(400, req.error().message());
        reqs.push_back(std::move(*req));
      }
    }
    if (reqs.empty()) {
      c.res.Json(200, {{"data", nullptr}, {"count", 0}});
      return;
    }
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (Info& req : reqs) {
      Check(req);
      CheckName(req.name);
      data.push_back(Change(c, req));
    }
    c.res.Json(200, {{"data", std::move(data)}, {"count", reqs.size()}});
  }

  // PATCH "/:name": one record; the path names the item, whatever the body says.
  void PatchInfoByName(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    auto req = Info::FromJson(ReadBody(c.req));
    if (!req) throw server::HttpError(400, req.error().message());
    Check(*req);
    req->name = name;
    c.res.Json(200, {{"data", Change(c, *req)}});
  }

  // GET "/:name/iostate": {"data": IOState}.
  void GetIOStateByName(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    auto state = provider_->GetIOStateByName(name);
    if (!state) ThrowItemError(name, state.error());
    c.res.Json(200, {{"data", state->ToJson()}});
  }

  // PUT "/:name/iostate": {"message": "Please reboot the device to take effect"}.
  void PutIOStateByName(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    auto req = IOState::FromJson(ReadBody(c.req));
    if (!req) throw server::HttpError(400, req.error().message());
    validation::Validation v = validator_.Check("IOState");
    K::CheckIOState(v, *req);
    ThrowIfInvalid(v);
    if (auto st = provider_->SetIOStateByName(name, *req); !st) {
      // Only a failed read of the item may mean an item the kind lacks.
      if (st.error().Is(osi::peripheral::ErrIOStateUnread)) ThrowItemError(name, st.error());
      ThrowProviderError(st.error(), K::BadRequest());
    }
    PostChange(c, K::kAuditName, name, " iostate",
               {{"uri", Uri(K::kBase, name, "/iostate")}, {"state", req->state}, {"supported", req->supported}});
    c.res.Json(200, {{"message", kRebootMessage}});
  }

 private:
  void Check(const Info& req) const {
    validation::Validation v = validator_.Check("Info");
    K::Check(v, req);
    ThrowIfInvalid(v);
  }

  // Sets one checked record, posts its audit record, and reads the item again.
  nlohmann::ordered_json Change(const web::Context& c, const Info& req) const {
    if (auto st = provider_->SetInfo(req); !st) ThrowItemError(req.name, st.error());
    nlohmann::json detail = K::Detail(req);
    detail["uri"] = Uri(K::kBase, req.name);
    PostChange(c, K::kAuditName, req.name, "", detail);
    auto fresh = provider_->GetInfoByName(req.name);
    if (!fresh) throw server::HttpError(500, fresh.error().message());
    return fresh->ToJson();
  }

  std::shared_ptr<const Provider> provider_;
  const validation::Validator& validator_;
};

}  // namespace orvel::edge::api::peripheral
