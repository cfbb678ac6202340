/*
 * Implements the request steps the interface handlers are built from. A step that refuses throws
 * an HttpError, which ends the handler, so the code after it can rely on the condition just
 * checked. The name, body and content-type checks look only at the request, while
 * RequireInterface, RequireListed and FailOn ask the connection manager for its current names.
 */
#include "orvel-edge/internal/api/device/network/netif/netif.h"

#include <algorithm>

#include "orvel-edge/pkg/osi/device/network/core/profiles.h"
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::api::network::netif {
namespace {

// An empty string does not count as digits, so an empty priority entry goes on to the profile-name
// rule.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void CheckName(std::string_view name) {
  if (auto st = validation::ValidateArgName(name); !st) throw server::HttpError(400, st.error().message());
}

void CheckProfileName(std::string_view name) {
  if (auto st = validation::ValidateProfileName(name); !st) throw server::HttpError(400, st.error().message());
}

void CheckPriorityEntries(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (!AllDigits(e)) CheckProfileName(e);
  }
}

void CheckPriorityProfiles(const validation::Validator& validator, const std::vector<std::string>& entries,
                           const std::vector<std::string>& known) {
  validation::Validation v = validator.Check("Settings");
  v.Field("ProfileFailoverPriority", entries).Dive([&](validation::FieldCheck<std::string>& entry) {
    entry.Rule("profile", [&](const std::string& e) {
      // Bare digits are expanded before the lookup: with known holding only "Profile-1", the
      // entries "1" and "Profile-1" pass and "2" is refused.
      const std::string profile = AllDigits(e) ? "Profile-" + e : e;
      return std::find(known.begin(), known.end(), profile) != known.end();
    });
  });
  Require(v);
}

void RequireJsonContent(const web::Request& req) {
  const std::string header = req.Header("Content-Type");
  // Parameters are cut off first; without a ';' find gives npos and substr keeps the whole header.
  // "Application/JSON ; charset=utf-8" becomes "Application/JSON" after trimming and passes once
  // lowered. The view points into header, which must stay a named local.
  std::string_view type = std::string_view(header).substr(0, header.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.empty() || zrb::ToLower(type) == "application/json") return;
  throw server::HttpError(400, fmt::format("unsupported content type: {}", type));
}

// The match is exact, so a missing parameter, "1" and "TRUE" all mean false.
bool Immediate(const web::Request& req) { return req.Query("immediate") == "true"; }

void Require(const validation::Validation& v) {
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());
}

namespace {
// Shared lookup behind the two public checks, which differ only in the status for an unlisted
// name: 400 for a write, 404 for a read.
void RequireNamed(std::string_view device_type, std::string_view name, int status) {
  auto names = zrb::FetchNamesWithFilter(
      [&](const zrb::ZRBBaseInterface& b) { return b.DeviceType == device_type; });
  // An unreadable list is a 500, so it is not mistaken for a missing interface.
  if (!names) Fail500(names.error());
  if (std::find(names->begin(), names->end(), name) == names->end()) {
    throw server::HttpError(status, fmt::format("interface {} not found", name));
  }
}
}  // namespace

void RequireInterface(std::string_view device_type, std::string_view name) { RequireNamed(device_type, name, 400); }

void RequireListed(std::string_view device_type, std::string_view name) { RequireNamed(device_type, name, 404); }

void FailOn(std::string_view device_type, std::string_view name, const Error& e) {
  auto names = zrb::FetchNamesWithFilter(
      [&](const zrb::ZRBBaseInterface& b) { return b.DeviceType == device_type; });
  // The list is read only after a provider call has failed. If it cannot be read either, the
  // provider's own error is the one reported.
  if (names && std::find(names->begin(), names->end(), name) == names->end()) {
    throw server::HttpError(404, fmt::format("interface {} not found", name));
  }
  Fail500(e);
}

void Fail500(const Error& e) { throw server::HttpError(500, e.message()); }

void Audit(const web::Context& c, const std::string& message, const Detail& detail) {
  audit::client::PostByUser(c, "MA26", detail, {message});
}

Detail ToDetail(const nlohmann::ordered_json& v) { return Detail::parse(v.dump()); }

nlohmann::json ParseBody(const web::Request& req) {
  const std::string& body = req.Body();
  // A body of nothing but whitespace counts as empty and is answered before the parser sees it.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) throw server::HttpError(400, "EOF");
  auto doc = ParseJson(body);
  if (!doc) throw server::HttpError(400, doc.error().message());
  return std::move(*doc);
}

}  // namespace orvel::edge::api::network::netif
