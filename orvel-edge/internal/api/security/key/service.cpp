/*
 * Turns HTTP requests on public keys into calls of a key provider and maps its errors to statuses.
 * Start registers the four handlers; those that take an id check it first through KeyID and send
 * provider failures through Refuse. Uploading checks name, file name and size before the provider
 * sees the content, then verifies and saves in two calls. Audit records are posted after the
 * change has succeeded, so a refused request leaves none.
 */
#include "orvel-edge/internal/api/security/key/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text_forms.h"
#include "common/root.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/keystore/keystore.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/security/key/krt.h"

namespace orvel::edge::api::security::key {
namespace {

namespace keys = osi::security::key;

// The path parameter, checked as a slug (400 with the validator's text).
std::string KeyID(web::Context& c) {
  std::string id = c.req.Param("keyId");
  if (auto st = validation::ValidateID(id, validation::kIDTypeSlug); !st) {
    throw server::HttpError(400, st.error().message());
  }
  return id;
}

// A provider failure: 404 for an unknown key, 500 for anything else.
[[noreturn]] void Refuse(const Error& err) {
  // Matched by error identity, so the provider may put its own text around the store's error; the
  // client gets the fixed wording.
  if (err.Is(keystore::ErrKeyNotFound)) throw server::HttpError(404, "key not found");
  throw server::HttpError(500, err.message());
}

// Audit records of keys carry the name and the id in the message and no detail. (The
// shorter Post form would take the second argument for a JSON detail.)
void PostKeyRecord(std::string_view audit_id, const std::string& name, const std::string& id) {
  // The order matters: the name and then the id fill the message, as in "Security key build.2024
  // (key-...) deleted".
  const audit::client::FormatArg args[] = {name, id};
  (void)audit::client::post(audit_id, "System", "", audit::client::Detail(), args);
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const keys::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.GET("", [this](web::Context& c) { List(c); });
  g.GET("/:keyId", [this](web::Context& c) { GetOne(c); });
  g.DELETE("/:keyId", [this](web::Context& c) { Delete(c); });
  g.POST("/upload", [this](web::Context& c) { Upload(c); });
  return {};
}

void Service::List(web::Context& c) {
  auto all = provider_->GetKeys();
  if (!all) throw server::HttpError(500, all.error().message());
  // Made an array up front, so that an empty store answers [] and not null.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& k : *all) data.push_back(k.ToJson());
  // Taken before data is moved into the answer; the ordered object keeps "count" ahead of "data".
  const size_t count = data.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::GetOne(web::Context& c) {
  const std::string id = KeyID(c);
  auto k = provider_->GetKeyByID(id);
  if (!k) Refuse(k.error());
  c.res.Json(200, {{"data", k->ToJson()}});
}

void Service::Delete(web::Context& c) {
  const std::string id = KeyID(c);
  // Read before the deletion, because the audit record needs the name once the key is gone. If the
  // key vanishes between the two calls, the second one's error goes through Refuse and no record
  // is posted.
  auto k = provider_->GetKeyByID(id);
  if (!k) Refuse(k.error());
  if (auto st = provider_->DeleteKeyByID(id); !st) Refuse(st.error());
  PostKeyRecord("MA49", k->name, k->id);
  c.res.Json(200, {{"message", "Key deleted successfully"}});
}

void Service::Upload(web::Context& c) {
  // A form that cannot be read has no name either; its own error shows at the file.
  auto form = c.req.Form();
  // An unreadable form and a missing field both become an empty name, which the name check refuses
  // with 400.
  const std::string name = form ? (*form)->Value("name").value_or("") : "";
  if (auto st = validation::ValidateName(name); !st) throw server::HttpError(400, st.error().message());

  auto file = c.req.FormFile("file");
  if (!file) {
    // A missing part is the client's mistake; other failures to get at the file answer 500.
    if (file.error().Is(web::ErrMissingFile)) throw server::HttpError(400, "missing 'file' in form-data");
    throw server::HttpError(500, file.error().message());
  }
  if (auto st = validation::ValidateFileName((*file)->filename); !st) {
    throw server::HttpError(400, st.error().message());
  }
  // Exactly 65536 bytes pass; 65537 are refused here without opening the file.
  if ((*file)->size > kMaxKeyFileBytes) {
    throw server::HttpError(400, "invalid input, err: key file too large, max 64KiB");
  }
  // The bound is one byte above the limit, because a read held to 65536 bytes could not show an
  // excess to the size check that follows.
  auto pem = file::ReadFile((*file)->path, kMaxKeyFileBytes + 1);
  if (!pem) throw server::HttpError(500, pem.error().message());
  if (pem->size() > kMaxKeyFileBytes) throw server::HttpError(400, "invalid input, err: key file too large, max 64KiB");

  // Verifying ahead of the save gives each refusal its status: 409 for a taken name, 400 for
  // content that is no accepted key, 500 for the rest, such as an unreadable index.
  if (auto st = provider_->VerifyPEM(*pem, name); !st) {
    if (st.error().Is(keys::ErrKeyNameExists)) throw server::HttpError(409, st.error().message());
    if (st.error().Is(keys::ErrKeyFormat)) throw server::HttpError(400, st.error().message());
    throw server::HttpError(500, st.error().message());
  }
  auto k = provider_->Upload(*pem, name);
  if (!k) {
    // Another upload of the name got in between the check and the save.
    if (k.error().Is(keystore::ErrKeyExists)) throw server::HttpError(409, k.error().message());
    throw server::HttpError(500, k.error().message());
  }
  // Uses the returned key, since its id exists only once the provider has saved it.
  PostKeyRecord("MA48", k->name, k->id);
  c.res.Json(200, {{"data", k->ToJson()}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  // Both paths are resolved here, so a changed root has to be in the environment before New runs.
  auto store = keystore::NewKeyStore(RootPath(keys::kKeyDir), RootPath(keys::kKeyIndexPath));
  return std::make_unique<Service>(root, std::make_shared<keys::KRTProvider>(std::move(store)));
}

}  // namespace orvel::edge::api::security::key
