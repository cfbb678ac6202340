// The buttons resource: the component "button" of boot phase "device". Its Start
// registers, below "/api/v1/device/buttons", the items group of the peripheral kinds
// (peripheral/resource.h) and the action scripts (peripheral/scripts.h), in this order:
//
//   GET     ""                 {"data": [Info...], "count": n}
//   GET     "/:name"           {"data": Info}
//   GET     "/actions"         {"data": [{"name", "reserved"}...], "count": n}
//   PATCH   ""                 [{"name": N, "action"?: A}, ...]
//   PATCH   "/:name"           {"action"?: A}
//   POST    "/actions/upload"  form: "name", "file" (and the verification's parts)
//   DELETE  "/actions/:name"   204
//
// A PATCH is audited as CU01 "Button \"<name>\"" with "uri" and "action" (empty when
// the request gave none); action uploads and deletions as MA24. An action that a button
// uses cannot be deleted (400).
//
//   phases[4].services = {..., {.name = "button", .new_func = api::button::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator, which locks internally.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/device/peripheral/service.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/button/interface.h"

namespace orvel::edge::api::button {

// What the shared handlers know of buttons.
struct Kind {
  using Provider = osi::button::Provider;
  using Info = osi::button::Info;
  static constexpr std::string_view kBase = "/api/v1/device/buttons";
  static constexpr std::string_view kAuditName = "Button";
  static const Error& BadRequest() { return osi::button::ErrBadRequest; }
  // The action is checked against the button's own options only.
  static void Check(validation::Validation&, const Info&) {}
  static nlohmann::json Detail(const Info& req) { return {{"action", req.action}}; }

  static constexpr std::string_view kListPath = "/actions";
  static constexpr std::string_view kUploadPath = "/actions/upload";
  static constexpr std::string_view kDeletePath = "/actions/:name";
  static constexpr std::string_view kNoItems = "no buttons found in the system";
  static constexpr int kInUseStatus = 400;
  static constexpr std::string_view kScriptAuditId = "MA24";
  static constexpr std::string_view kAddMessage = "Add button action \"{}\"";
  static constexpr std::string_view kRemoveMessage = "Remove button action \"{}\"";
  static const osi::peripheral::ScriptFamily& Family() { return osi::button::kActions; }
  static Result<std::vector<peripheral::Script>> ListScripts(const Provider& p) { return p.GetActions(); }
  static Status UploadScript(const Provider& p, int fd, std::string_view name) { return p.Upload(fd, name); }
  static Status DeleteScript(const Provider& p, std::string_view name) { return p.DeleteActionByName(name); }
  [[noreturn]] static void FilePartFailure(const Error& e);
};

using Service = peripheral::Service<Kind>;

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::button
