// The digital I/O resource: the component "dio" of boot phase "device". Its Start
// registers, below "/api/v1/device/dios", the items group of the peripheral kinds
// (peripheral/resource.h) and the hook scripts (peripheral/scripts.h), in this order:
//
//   GET     ""               {"data": [Info...], "count": n}
//   GET     "/:name"         {"data": Info}
//   GET     "/hooks"         {"data": [{"name", "reserved"}...], "count": n}
//   PATCH   ""               [{"name": N, "direction"?, "state"?, "event"?, "hookName"?}, ...]
//   PATCH   "/:name"         {"direction"?, "state"?, "event"?, "hookName"?}
//   POST    "/hooks/upload"  form: "name", "file" (and the verification's parts)
//   DELETE  "/hooks/:name"   204
//
// A PATCH is audited as CU01 "DIO \"<name>\"" with "uri", the four settings the request
// gave, and "active"; hook uploads and deletions as MA25. A hook that an item uses
// cannot be deleted (409).
//
//   phases[4].services = {..., {.name = "dio", .new_func = api::dio::New}, ...};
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
#include "orvel-edge/pkg/osi/device/dio/interface.h"

namespace orvel::edge::api::dio {

// What the shared handlers know of digital I/O.
struct Kind {
  using Provider = osi::dio::Provider;
  using Info = osi::dio::Info;
  static constexpr std::string_view kBase = "/api/v1/device/dios";
  static constexpr std::string_view kAuditName = "DIO";
  static const Error& BadRequest() { return osi::dio::ErrBadRequest; }
  static void Check(validation::Validation& v, const Info& req);
  static nlohmann::json Detail(const Info& req);

  static constexpr std::string_view kListPath = "/hooks";
  static constexpr std::string_view kUploadPath = "/hooks/upload";
  static constexpr std::string_view kDeletePath = "/hooks/:name";
  static constexpr std::string_view kNoItems = "no DIOs found in the system";
  static constexpr int kInUseStatus = 409;
  static constexpr std::string_view kScriptAuditId = "MA25";
  static constexpr std::string_view kAddMessage = "Add dio hook \"{}\"";
  static constexpr std::string_view kRemoveMessage = "Remove dio hook \"{}\"";
  static const osi::peripheral::ScriptFamily& Family() { return osi::dio::kHooks; }
  static Result<std::vector<peripheral::Script>> ListScripts(const Provider& p) { return p.GetHooks(); }
  static Status UploadScript(const Provider& p, int fd, std::string_view name) { return p.Upload(fd, name); }
  static Status DeleteScript(const Provider& p, std::string_view name) { return p.DeleteHookByName(name); }
  [[noreturn]] static void FilePartFailure(const Error& e);
};

using Service = peripheral::Service<Kind>;

// The component with the KRT3 platform's provider.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::dio
