/*
 * Holds the helpers of the shared peripheral handlers that do not depend on the kind, so the
 * templates in the two headers can call them. The checks return normally on success and throw an
 * HttpError otherwise, which lets handlers call them in sequence without testing a result. The
 * rest build the uri and message texts and post audit records.
 */
#include "orvel-edge/internal/api/device/peripheral/resource.h"
#include "orvel-edge/internal/api/device/peripheral/scripts.h"

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/middleware/upload.h"

namespace orvel::edge::api::peripheral {

void CheckName(std::string_view name) {
  if (auto st = validation::ValidateArgName(name); !st) throw server::HttpError(400, st.error().message());
}

nlohmann::json ReadBody(const web::Request& req) {
  // Trimming makes a body of only whitespace count as empty. A literal null is not empty: it
  // parses and is returned as a null value.
  if (TrimSpace(req.Body()).empty()) throw server::HttpError(400, "EOF");
  auto doc = ParseJson(req.Body());
  if (!doc) throw server::HttpError(400, doc.error().message());
  return std::move(*doc);
}

void ThrowIfInvalid(const validation::Validation& v) {
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());
}

void ThrowProviderError(const Error& e, const Error& bad_request) {
  throw server::HttpError(e.Is(bad_request) ? 400 : 500, e.message());
}

std::string Uri(std::string_view base, std::string_view name, std::string_view suffix) {
  constexpr std::string_view kApiPrefix = "/api/v1";
  // The base is a by-value view, so trimming it leaves the caller's constant alone. For example,
  // "/api/v1/device/cans", "CAN1" and "/iostate" give "/device/cans/CAN1/iostate".
  if (base.starts_with(kApiPrefix)) base.remove_prefix(kApiPrefix.size());
  return fmt::format("{}/{}{}", base, name, suffix);
}

void PostChange(const web::Context& c, std::string_view audit_name, std::string_view name, std::string_view suffix,
                const nlohmann::json& detail) {
  audit::client::PostByUser(c, "CU01", detail, {fmt::format("{} \"{}\"{}", audit_name, name, suffix)});
}

std::string UploadName(const web::Request& req) {
  auto form = req.Form();
  if (!form) {
    // Only this refusal is a server fault. Other form errors yield an empty name, which
    // Scripts::Upload then passes to CheckScriptName.
    if (form.error().Is(edgef::ErrTempRootRefused)) throw server::HttpError(500, form.error().message());
    return "";
  }
  return (*form)->Value("name").value_or("");
}

void PostScriptChange(const web::Context& c, std::string_view audit_id, std::string message) {
  audit::client::PostByUser(c, audit_id, nullptr, {std::move(message)});
}

void CheckFileName(std::string_view filename) {
  if (auto st = validation::ValidateFileName(filename); !st) throw server::HttpError(400, st.error().message());
}

void VerifyUpload(int fd, const web::Request& req) { middleware::UploadVerification(fd, req); }

}  // namespace orvel::edge::api::peripheral
