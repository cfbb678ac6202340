// The REST handlers of the scripts that the interface manager keeps for two kinds (the
// buttons' actions, the digital inputs' hooks): list, upload, delete. The kind's
// component adds to its `Kind` (see resource.h):
//
//   static constexpr std::string_view kNoItems = "no buttons found in the system";
//   static constexpr int kInUseStatus = 400;                 // 409 for the hooks
//   static constexpr std::string_view kScriptAuditId = "MA24";
//   static constexpr std::string_view kAddMessage = "Add button action \"{}\"";
//   static constexpr std::string_view kRemoveMessage = "Remove button action \"{}\"";
//   static const osi::peripheral::ScriptFamily& Family();
//   static Result<std::vector<Script>> ListScripts(const Provider& p);
//   static Status UploadScript(const Provider& p, int fd, std::string_view name);
//   static Status DeleteScript(const Provider& p, std::string_view name);
//   static void FilePartFailure(const Error& e);              // throws its answer
//
// and registers them:
//
//   peripheral::Scripts<Kind> s(provider);
//   g.POST("/actions/upload", [&s](web::Context& c) { s.Upload(c); });
//
// An upload is checked in this order: the form value "name" (the name rule, no leading
// "-", neither "." nor "..": 400), the form part "file" (the kind's answer), the part's own file
// name (400), the upload verification of the device's file-verification mode, the
// kind having items (400 with kNoItems), the name not being listed yet (400); then the
// script is handed to the tool and posted to the audit log (kScriptAuditId). A form
// that cannot be spooled because the temporary root is no longer the daemon's own
// answers 500 with that refusal. Not found, reserved and already existing scripts
// answer 400, a script in use kInUseStatus, any other failure 500.
//
// Handlers run on the server's request threads; a Scripts holds only the stateless
// provider.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/api/device/peripheral/resource.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/server/upload_spool.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/peripheral/script.h"

namespace orvel::edge::api::peripheral {

using Script = osi::peripheral::Script;

// The form value "name" of an upload, "" when the form has none or cannot be read;
// a form refused because the temporary root is no longer the daemon's own answers 500.
std::string UploadName(const web::Request& req);
// The audit record of a script change: `audit_id` as the acting user, without detail.
void PostScriptChange(const web::Context& c, std::string_view audit_id, std::string message);
// A script name from the form or the path: 400 with the name rule's message unless it
// passes osi::peripheral::ValidateScriptName.
void CheckScriptName(std::string_view name);
// The part's own file name: 400 unless it passes validation::ValidateFileName.
void CheckFileName(std::string_view filename);
// Checks the upload open on `fd` against the device's file-verification mode; throws
// the refusal's answer. `fd` is at the upload's start afterwards.
void VerifyUpload(int fd, const web::Request& req);

template <class K>
class Scripts {
 public:
  using Provider = typename K::Provider;

  explicit Scripts(std::shared_ptr<const Provider> provider) : provider_(std::move(provider)) {}

  // GET "/actions" or "/hooks": {"data": [Script...], "count": n}.
  void List(web::Context& c) const {
    RequireItems();
    auto scripts = K::ListScripts(*provider_);
    if (!scripts) throw server::HttpError(500, scripts.error().message());
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const Script& s : *scripts) data.push_back(s.ToJson());
    c.res.Json(200, {{"data", std::move(data)}, {"count", scripts->size()}});
  }

  // POST ".../upload": {"data": {"name": N}, "message": "upload successfully"}.
  void Upload(web::Context& c) const {
    const std::string name = UploadName(c.req);
    CheckScriptName(name);
    auto file = c.req.FormFile("file");
    if (!file) K::FilePartFailure(file.error());
    CheckFileName((*file)->filename);
    UniqueFd fd(::open((*file)->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw server::HttpError(500, fmt::format("open {}: {}", (*file)->path, ErrnoText(errno)));
    VerifyUpload(fd.get(), c.req);
    RequireItems();
    if (auto st = K::UploadScript(*provider_, fd.get(), name); !st) {
      // A copy that found no room says so, not where it wrote.
      server::RefuseNoSpace(st.error());
      throw server::HttpError(st.error().Is(K::Family().err_exists) ? 400 : 500, st.error().message());
    }
    PostScriptChange(c, K::kScriptAuditId, fmt::format(fmt::runtime(K::kAddMessage), name));
    c.res.Json(200, {{"data", {{"name", name}}}, {"message", "upload successfully"}});
  }

  // DELETE ".../:name": 204.
  void Delete(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckScriptName(name);
    RequireItems();
    if (auto st = K::DeleteScript(*provider_, name); !st) {
      const auto& f = K::Family();
      const Error& e = st.error();
      int status = 500;
      if (e.Is(f.err_not_found) || e.Is(f.err_reserved) || e.Is(f.err_exists)) status = 400;
      if (e.Is(f.err_in_use)) status = K::kInUseStatus;
      throw server::HttpError(status, e.message());
    }
    PostScriptChange(c, K::kScriptAuditId, fmt::format(fmt::runtime(K::kRemoveMessage), name));
    c.res.Data(204, "", "");
  }

 private:
  // A kind without items has no scripts to list, take or remove.
  void RequireItems() const {
    auto infos = provider_->GetInfos();
    if (!infos) throw server::HttpError(500, infos.error().message());
    if (infos->empty()) throw server::HttpError(400, std::string(K::kNoItems));
  }

  std::shared_ptr<const Provider> provider_;
};

}  // namespace orvel::edge::api::peripheral
