// The API-token resources below /api/v1/api-tokens: an administrator lists, shows,
// creates and deletes their own long-lived bearer tokens. The token text is shown once,
// in the answer that creates it; the account keeps only the token's record, whose id is
// the token's "jti", so that deleting the record ends the token for good. A request made
// with an API token creates or deletes only tokens that its own permissions cover. A
// token's name follows the rule of account and role names (at most 64 characters): it
// travels inside the token, which must stay short enough for the front end.
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/api/auth/request.h"
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/device/time/krt.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

using server::HttpError;
using std::chrono::floor;
using std::chrono::seconds;
namespace client = audit::client;

constexpr std::string_view kApiTokensPath = "/api/v1/api-tokens";
// The longest API-token name, as the other identity names.
constexpr size_t kMaxApiTokenName = 64;

// The zone the list shows times in: the device's, else the process's own, else UTC.
const date::time_zone* ListZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A stored RFC 3339 time re-printed in `zone`, whole seconds.
std::string InZone(const std::optional<std::string>& stored, const date::time_zone* zone) {
  auto t = session::ParseTimeRFC3339(stored.value_or(""));
  if (!t) throw server::HTTPErrorf(500, "parse time failed: {}", t.error());
  const auto s = floor<seconds>(*t);
  return TimeRFC3339(s, zone != nullptr ? zone->get_info(s).offset : seconds(0));
}

std::string Join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

const account::ApiToken* FindToken(const account::User& u, std::string_view id) {
  for (const account::ApiToken& t : u.Tokens) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

}  // namespace

void Service::RegisterApiTokenRoutes(web::Router& r) {
  auto g = r.Group(kApiTokensPath);
  g.GET("", [this](web::Context& c) { GetApiToken(c); });
  g.GET("/:tokenId", [this](web::Context& c) { GetApiTokenById(c); });
  g.POST("", [this](web::Context& c) { PostApiToken(c); });
  g.DELETE("/:tokenId", [this](web::Context& c) { DeleteApiTokenById(c); });
}

account::User Service::getAuthenticatedAdminUser(web::Context& c) {
  const int64_t uid = server::GetUserID(c.req);
  if (uid < 1) throw HttpError(401, "invalid user");
  auto user = accountMgr_.GetUserByID(uid);
  if (!user) throw HttpError(401, "invalid user");
  if (user->Name) {
    if (auto st = accountMgr_.SyncPlatformUser(*user->Name); !st) {
      ThrowAccountReadFailure(st.error(), 401, "invalid user");
    }
    user = accountMgr_.GetUserByID(uid);
    if (!user) throw HttpError(401, "invalid user");
  }
  if (!user->HoldsAdminRole()) throw HttpError(400, "only administrator is allowed to access API tokens");
  return std::move(*user);
}

void Service::GetApiToken(web::Context& c) {
  const account::User admin = getAuthenticatedAdminUser(c);
  auto info = osi::time::KRTProvider().GetInfo();
  if (!info) throw server::HTTPErrorf(500, "get time info failed: {}", info.error());
  const date::time_zone* zone = ListZone(info->timezone);

  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const account::ApiToken& t : admin.Tokens) {
    data.push_back({{"id", t.ID},
                    {"name", t.Name},
                    {"Permissions", SplitList(t.Permissions)},
                    {"createdAt", InZone(t.CreatedAt, zone)},
                    {"expiresAt", InZone(t.ExpiresAt, zone)}});
  }
  const size_t count = data.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::GetApiTokenById(web::Context& c) {
  const account::User admin = getAuthenticatedAdminUser(c);
  const account::ApiToken* t = FindToken(admin, c.req.Param("tokenId"));
  if (t == nullptr) throw HttpError(400, "API token not found");
  c.res.Json(200, {{"data", t->ToJson()}});
}

void Service::PostApiToken(web::Context& c) {
  const account::User admin = getAuthenticatedAdminUser(c);
  auto body = ReadJsonBody(c.req.Body());
  if (!body) throw HttpError(400, body.error().message());
  session::ApiTokenEntry entry;
  if (auto st = session::ReadJson(*body, entry); !st) throw HttpError(400, st.error().message());
  // The name is shown in lists and audit records and travels in the token itself: the
  // rule of the other identity names, whose length keeps the token within what the
  // front end takes in a header.
  validation::Validation v = validator_.Check("ApiTokenEntry");
  v.Field("Name", entry.Name).Min(1).Max(kMaxApiTokenName).Rule("tokenname", IsValidAccountName);
  if (auto st = v.Result(); !st) throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
  if (entry.Permissions.empty()) throw HttpError(400, "invalid permissions");
  // Each permission once: a repeated one would only lengthen the token.
  std::unordered_set<std::string> seen;
  std::erase_if(entry.Permissions, [&](const std::string& p) { return !seen.insert(p).second; });
  // No more than the administrator's own roles grant.
  std::unordered_set<std::string_view> granted;
  for (const account::Role& role : admin.Roles) granted.insert(role.PermissionsBody.begin(), role.PermissionsBody.end());
  for (const std::string& p : entry.Permissions) {
    if (!granted.contains(p)) throw HttpError(400, "invalid permissions");
  }
  // Made with an API token: never a token wider than that one.
  RequireTokenCovers(c, entry.Permissions);

  // The name check, the signing and the save are one step on the account, so that two
  // creations at once can neither both take a name nor lose each other's token.
  std::optional<HttpError> refusal;
  std::string token;
  account::ApiToken record;
  Status saved = accountMgr_.ModifyUser(
      admin.ID,
      [&](account::User& u) -> Status {
        for (const account::ApiToken& t : u.Tokens) {
          if (t.Name == entry.Name) {
            refusal = HttpError(400, "API token name already exists");
            return Fail(Error::New(refusal->Error()));
          }
        }
        const auto now = floor<seconds>(std::chrono::system_clock::now());
        auto signed_token = session::GetDefSM().CreateApiTokenSession(u.ID, entry, entry.Permissions);
        if (!signed_token) {
          refusal = server::HTTPErrorBadRequest("create API token session failed: {}", signed_token.error());
          return Fail(signed_token.error());
        }
        // The signer has checked the expiry (trimmed of blanks), or set the default, in
        // the entry.
        auto expiry = session::ParseTimeRFC3339(TrimSpace(entry.ExpiresAt));
        if (!expiry) return Fail(expiry.error());
        record.ID = entry.ID;
        record.UserID = u.ID;
        record.Name = entry.Name;
        record.Permissions = Join(entry.Permissions);
        record.CreatedAt = TimeRFC3339(now);
        record.ExpiresAt = TimeRFC3339(floor<seconds>(*expiry));
        u.Tokens.push_back(record);
        token = std::move(*signed_token);
        return {};
      },
      /*flag=*/true);
  if (refusal) throw *refusal;
  if (!saved) throw server::HTTPErrorf(500, "update user token failed: {}", saved.error());

  client::PostByUser(c, "AA15", client::Detail(), {record.Name});
  c.res.Json(200, {{"data",
                    {{"id", record.ID},
                     {"name", record.Name},
                     {"permissions", SplitList(record.Permissions)},
                     {"createdAt", *record.CreatedAt},
                     {"expiresAt", *record.ExpiresAt},
                     {"token", token}}}});
}

void Service::DeleteApiTokenById(web::Context& c) {
  const account::User admin = getAuthenticatedAdminUser(c);
  const std::string id = c.req.Param("tokenId");
  const account::ApiToken* target = FindToken(admin, id);
  if (target == nullptr) throw HttpError(400, "API token not found");
  RequireTokenCovers(c, SplitList(target->Permissions));
  std::optional<bool> found;  // unset: the account could not be read
  Status saved = accountMgr_.ModifyUser(
      admin.ID,
      [&](account::User& u) -> Status {
        found = std::erase_if(u.Tokens, [&](const account::ApiToken& t) { return t.ID == id; }) > 0;
        if (!*found) return Fail(Error::New("API token not found"));
        return {};
      },
      /*flag=*/true);
  // Deleted by a request that came in between.
  if (found && !*found) throw HttpError(400, "API token not found");
  if (!saved) throw server::HTTPErrorf(500, "update user token failed: {}", saved.error());
  client::PostByUser(c, "AA16", client::Detail(), {id});
  c.res.Json(200, {{"data", fmt::format("API token {} has been revoked successfully.", id)}});
}

}  // namespace orvel::edge::api::auth
