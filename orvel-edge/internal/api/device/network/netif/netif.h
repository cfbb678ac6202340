// The network-interface REST conventions, written once for the Ethernet, Wi-Fi and
// cellular resources: the request steps every handler is made of (name check, body,
// record check, "immediate", audit, answers) and `Resource<Kind>`, the handlers of an
// interface kind's list, item, settings and profiles.
//
//   struct EthernetKind { ... };               // the kind's records, texts and switches
//   return netif::Resource<EthernetKind>::Mount(root.Router(), provider, validator,
//       [&](web::RouterGroup& g) { g.GET("/:name/iostate", ...); });
//
// Every step that refuses a request throws server::HttpError: 400 for a fault of the
// request, 500 for a failing provider, with the failing step's message unchanged. A
// change is audited (MA26, the acting user, "uri" in the detail) only once it has
// succeeded.
//
// Rules the resources share beyond the single handlers:
// - every name from the path is checked as a tool argument (ValidateArgName) first;
// - a write names an interface of the kind that the connection manager lists, else 400
//   "interface %s not found" before anything is written;
// - profile names in bodies are "Profile-<id>", priority entries that or a bare id;
// - a write names only profiles the interface has, in its profiles (400 "profile %s
//   does not exist: profile %s not found") and in its failover priority (400 naming the
//   entry, on the 'profile' tag), before anything is written: a priority of unknown
//   profiles would leave the interface without an active one;
// - a kind may check profiles against the device itself (K::DeviceCheck: the modem's
//   SIM slots), after the record's rules and before anything is written.
//
// Thread safety: a Resource is shared by the request threads; it holds the stateless
// provider and refers to the component's validator (which must outlive the routes),
// whose checks may run concurrently.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/device/network/core/profiles.h"

namespace orvel::edge::api::network::netif {

namespace zrb = osi::network::core;
using Detail = audit::client::Detail;

inline constexpr std::string_view kInvalidField = "Invalid field, only dhcpserver and profiles are allowed";

// ---- the request steps ----

// C1: a name from the path (an interface, a profile) that a tool may receive: 400 with
// the name rule's message.
void CheckName(std::string_view name);
// The profile-name rule ("Profile-<digits>"): 400 with its message.
void CheckProfileName(std::string_view name);
// Entries of a failover priority list: "Profile-<digits>" or the bare digits.
void CheckPriorityEntries(const std::vector<std::string>& entries);
// The priority list names only profiles of `known` (their names): 400 with the
// validator's line for each entry that names none ('profile' tag).
void CheckPriorityProfiles(const validation::Validator& validator, const std::vector<std::string>& entries,
                           const std::vector<std::string>& known);
// The body is JSON: "application/json" or no content type; 400 "unsupported content
// type: %s" for any other.
void RequireJsonContent(const web::Request& req);
// C5: the query parameter "immediate" is exactly "true".
bool Immediate(const web::Request& req);
// C4: 400 with the validator's lines when the check failed.
void Require(const validation::Validation& v);
// A write goes to an interface of `device_type` ("Ethernet", "WiFi", "Modem") that the
// connection manager lists: 400 "interface %s not found" otherwise; 500 when the list
// cannot be read.
void RequireInterface(std::string_view device_type, std::string_view name);
// A read that acts on the interface (a Wi-Fi scan) names an interface of `device_type`
// that the connection manager lists: 404 "interface %s not found" otherwise (500 when
// the list cannot be read), before anything runs on it.
void RequireListed(std::string_view device_type, std::string_view name);
// A provider call on the interface `name` failed: 404 "interface %s not found" when the
// connection manager lists no interface of `device_type` by that name (rather than the
// tool's failure with its command line), else 500 with the error's text.
[[noreturn]] void FailOn(std::string_view device_type, std::string_view name, const Error& e);
// C2 for a failing provider.
[[noreturn]] void Fail500(const Error& e);
// C6: MA26 with `message` as the acting user of the request.
void Audit(const web::Context& c, const std::string& message, const Detail& detail);

// C3: the body read as JSON into a T; an empty body is "EOF", other faults the JSON
// reader's message; 400 either way.
nlohmann::json ParseBody(const web::Request& req);
template <class T>
T ReadBody(const web::Request& req) {
  const nlohmann::json doc = ParseBody(req);
  T out{};
  if (doc.is_null()) return out;
  using cmdutils::ReadJson;  // lists; a record's own reader is found by its namespace
  if (auto st = ReadJson(doc, out); !st) throw server::HttpError(400, st.error().message());
  return out;
}

// A record's JSON form in an audit detail.
Detail ToDetail(const nlohmann::ordered_json& v);

// {"count": n, "data": [...]}, each element written with its ToJson.
template <class T>
void AnswerList(web::Context& c, const std::vector<T>& items) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const T& item : items) data.push_back(ToJson(item));
  const size_t count = items.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

// ---- the handlers of an interface kind ----

// `K` names the kind's records and texts:
//   Provider, Info, Settings, Profile          (ToJson, ReadJson and Check found by ADL)
//   kGroupPath  "/api/v1/device/network/ethernets"; kUri "/device/network/ethernets"
//   kDeviceType "Ethernet" (as `ls` prints it)
//   kName "Ethernet" (audit messages); kSettingsName "Ethernet" (the settings message)
//   kSettingsField: GET settings takes "field" ("dhcpserver", "profiles")
//   kStrictProfilePath: a `:profile` must be "Profile-<digits>" (before the provider)
//   kJsonOnlySettings: a PATCH of the settings refuses a content type other than JSON
//   DeviceCheck (optional): made with (provider, interface name) for one request, and
//     called (Validation&, const Profile&) for each profile the request writes
//   AuditProfile(p): the profile in an audit detail, secrets null
//   DHCPServerGiven(s): the settings carry a DHCP server member
//   DHCPServerJson(s): the settings' DHCP server (kinds with kSettingsField)
template <class K>
class Resource {
 public:
  using Provider = typename K::Provider;
  using Info = typename K::Info;
  using Settings = typename K::Settings;
  using Profile = typename K::Profile;

  Resource(std::shared_ptr<const Provider> provider, const validation::Validator& validator)
      : provider_(std::move(provider)), validator_(validator) {}

  // What a kind's Start does: the resource's handlers below K::kGroupPath (Register),
  // then the four address rules of its records in `validator`.
  [[nodiscard]] static Status Mount(web::Router& router, std::shared_ptr<const Provider> provider,
                                    validation::Validator& validator,
                                    const std::function<void(web::RouterGroup&)>& item_routes = {}) {
    web::RouterGroup g = router.Group(K::kGroupPath);
    Register(std::make_shared<const Resource>(std::move(provider), validator), g, item_routes);
    return validation::RegisterAddressRules(validator);
  }

  // Registers the handlers of `res` in their order (each route keeps `res` alive);
  // `item_routes` adds the kind's own routes after the item route (Ethernet's I/O
  // state, Wi-Fi's scan).
  static void Register(std::shared_ptr<const Resource> res, web::RouterGroup& g,
                       const std::function<void(web::RouterGroup&)>& item_routes = {}) {
    g.GET("", [res](web::Context& c) { res->GetList(c); });
    g.GET("/:name", [res](web::Context& c) { res->GetOne(c); });
    if (item_routes) item_routes(g);
    g.GET("/:name/settings", [res](web::Context& c) { res->GetSettings(c); });
    g.PATCH("/:name/settings", [res](web::Context& c) { res->PatchSettings(c); });
    g.GET("/:name/settings/profiles", [res](web::Context& c) { res->GetProfiles(c); });
    g.GET("/:name/settings/profiles/:profile", [res](web::Context& c) { res->GetProfile(c); });
    g.PATCH("/:name/settings/profiles", [res](web::Context& c) { res->PatchProfiles(c); });
    g.PATCH("/:name/settings/profiles/:profile", [res](web::Context& c) { res->PatchProfile(c); });
    g.POST("/:name/settings/profiles", [res](web::Context& c) { res->PostProfile(c); });
    g.DELETE("/:name/settings/profiles/:profile", [res](web::Context& c) { res->DeleteProfile(c); });
  }

 private:
  void GetList(web::Context& c) const {
    auto infos = provider_->GetInfos();
    if (!infos) Fail500(infos.error());
    AnswerList(c, *infos);
  }

  void GetOne(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    auto info = provider_->GetInfoByName(name);
    if (!info) FailOn(K::kDeviceType, name, info.error());
    c.res.Json(200, {{"data", ToJson(*info)}});
  }

  void GetSettings(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    std::string field;
    if constexpr (K::kSettingsField) {
      field = c.req.Query("field").value_or("");
      if (!field.empty() && field != "dhcpserver" && field != "profiles") {
        throw server::HttpError(400, std::string(kInvalidField));
      }
    }
    auto s = provider_->GetSettings(name);
    if (!s) FailOn(K::kDeviceType, name, s.error());
    nlohmann::ordered_json data = ToJson(*s);
    if constexpr (K::kSettingsField) {
      if (field == "dhcpserver") data = K::DHCPServerJson(*s);
      if (field == "profiles") data = data["profiles"];
    }
    c.res.Json(200, {{"data", std::move(data)}});
  }

  void PatchSettings(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    const bool immediate = Immediate(c.req);
    if constexpr (K::kJsonOnlySettings) RequireJsonContent(c.req);
    auto s = ReadBody<Settings>(c.req);
    validation::Validation v = validator_.Check("Settings");
    Check(v, s);
    Require(v);
    if (s.Profiles) {
      for (const Profile& p : *s.Profiles) CheckProfileName(p.Name);
    }
    if (s.ProfileFailoverPriority) CheckPriorityEntries(*s.ProfileFailoverPriority);
    RequireInterface(K::kDeviceType, name);
    if (s.Profiles) {
      CheckOnDevice(name, "Settings", [&](validation::Validation& d, const auto& check) {
        d.Field("Profiles", s.Profiles).Dive([&](validation::Validation& n, const Profile& p) { check(n, p); });
      });
    }
    if (s.Profiles || s.ProfileFailoverPriority) {
      const std::vector<std::string> known = ProfileNames(name);
      if (s.Profiles) RequireProfiles(known, *s.Profiles);
      if (s.ProfileFailoverPriority) CheckPriorityProfiles(validator_, *s.ProfileFailoverPriority, known);
    }
    if (auto st = provider_->SetSettings(name, s, immediate); !st) Fail500(st.error());

    Detail detail = {{"uri", fmt::format("{}/{}/settings", K::kUri, name)}};
    if (!s.NetworkType.empty()) detail["networkType"] = s.NetworkType;
    if (s.Profiles) {
      Detail names = Detail::array();
      for (const Profile& p : *s.Profiles) names.push_back(p.Name);
      detail["profiles"] = std::move(names);
    }
    if (s.ProfileFailoverPriority) detail["profileFailoverPriority"] = zrb::PriorityIDs(*s.ProfileFailoverPriority);
    if (K::DHCPServerGiven(s)) detail["dhcpServer"] = "changed";
    Audit(c, fmt::format("{} \"{}\" configuration changed.", K::kSettingsName, name), detail);

    auto now = provider_->GetSettings(name);
    if (!now) Fail500(now.error());
    c.res.Json(200, {{"data", ToJson(*now)}});
  }

  void GetProfiles(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    auto profiles = provider_->GetProfiles(name);
    if (!profiles) FailOn(K::kDeviceType, name, profiles.error());
    AnswerList(c, *profiles);
  }

  void GetProfile(web::Context& c) const {
    const std::string name = c.req.Param("name");
    const std::string profile = c.req.Param("profile");
    CheckName(name);
    CheckName(profile);
    if constexpr (K::kStrictProfilePath) CheckProfileName(profile);
    auto p = provider_->GetProfileByName(name, profile);
    if (!p) FailOn(K::kDeviceType, name, p.error());
    c.res.Json(200, {{"data", ToJson(*p)}});
  }

  void PatchProfiles(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    const bool immediate = Immediate(c.req);
    auto list = ReadBody<std::vector<Profile>>(c.req);
    validation::Validation v = validator_.Check();
    v.Dive(list, [](validation::Validation& n, const Profile& p) { Check(n, p); });
    Require(v);
    for (const Profile& p : list) CheckProfileName(p.Name);
    RequireInterface(K::kDeviceType, name);
    CheckOnDevice(name, "", [&](validation::Validation& d, const auto& check) { d.Dive(list, check); });
    RequireProfiles(ProfileNames(name), list);
    if (auto st = provider_->SetProfiles(name, list, immediate); !st) Fail500(st.error());

    Detail profiles = Detail::array();
    for (const Profile& p : list) profiles.push_back(ToDetail(K::AuditProfile(p)));
    Audit(c, fmt::format("{} \"{}\" profiles updated.", K::kName, name),
          {{"uri", fmt::format("{}/{}/profiles", K::kUri, name)}, {"profiles", std::move(profiles)}});

    std::vector<Profile> now;
    for (const Profile& p : list) {
      auto read = provider_->GetProfileByName(name, p.Name);
      if (!read) Fail500(read.error());
      now.push_back(std::move(*read));
    }
    AnswerList(c, now);
  }

  void PatchProfile(web::Context& c) const {
    const std::string name = c.req.Param("name");
    const std::string profile = c.req.Param("profile");
    CheckName(name);
    if constexpr (K::kStrictProfilePath) CheckProfileName(profile);
    RequireInterface(K::kDeviceType, name);
    if (auto cur = provider_->GetProfileByName(name, profile); !cur) {
      throw server::HttpError(400, fmt::format("profile {} does not exist: {}", profile, cur.error()));
    }
    const bool immediate = Immediate(c.req);
    auto p = ReadBody<Profile>(c.req);
    p.Name = profile;
    validation::Validation v = validator_.Check("Profile");
    Check(v, p);
    Require(v);
    CheckOnDevice(name, "Profile", [&](validation::Validation& d, const auto& check) { check(d, p); });
    if (auto st = provider_->SetProfile(name, profile, p, immediate); !st) Fail500(st.error());

    Audit(c, fmt::format("{} \"{}\" profile \"{}\" updated.", K::kName, name, profile),
          {{"uri", fmt::format("{}/{}/profiles/{}", K::kUri, name, profile)}, {"profile", ToDetail(K::AuditProfile(p))}});

    auto now = provider_->GetProfileByName(name, profile);
    if (!now) Fail500(now.error());
    c.res.Json(200, {{"data", ToJson(*now)}});
  }

  void PostProfile(web::Context& c) const {
    const std::string name = c.req.Param("name");
    CheckName(name);
    auto p = ReadBody<Profile>(c.req);
    CheckName(p.Name);
    CheckProfileName(p.Name);
    validation::Validation v = validator_.Check("Profile");
    Check(v, p);
    Require(v);
    RequireInterface(K::kDeviceType, name);
    CheckOnDevice(name, "Profile", [&](validation::Validation& d, const auto& check) { check(d, p); });
    if (provider_->GetProfileByName(name, p.Name)) {
      throw server::HttpError(400, fmt::format("profile {} already exists", p.Name));
    }
    const bool immediate = Immediate(c.req);
    if (auto st = provider_->CreateProfile(name, p, immediate); !st) Fail500(st.error());

    Audit(c, fmt::format("{} \"{}\" profile \"{}\" created.", K::kName, name, p.Name),
          {{"uri", fmt::format("{}/{}/profiles", K::kUri, name)}, {"profile", ToDetail(K::AuditProfile(p))}});

    auto now = provider_->GetProfileByName(name, p.Name);
    if (!now) Fail500(now.error());
    c.res.Json(200, {{"data", ToJson(*now)}});
  }

  void DeleteProfile(web::Context& c) const {
    const std::string name = c.req.Param("name");
    const std::string profile = c.req.Param("profile");
    CheckName(name);
    if constexpr (K::kStrictProfilePath) CheckProfileName(profile);
    RequireInterface(K::kDeviceType, name);
    auto profiles = provider_->GetProfiles(name);
    if (!profiles) Fail500(profiles.error());
    if (profiles->size() == 1) throw server::HttpError(400, "cannot delete the last profile");
    const bool known = std::any_of(profiles->begin(), profiles->end(),
                                   [&](const Profile& p) { return p.Name == profile; });
    if (!known) throw server::HttpError(400, fmt::format("profile {} does not exist", profile));
    if (auto st = provider_->DeleteProfile(name, profile, Immediate(c.req)); !st) Fail500(st.error());

    Audit(c, fmt::format("{} \"{}\" profile \"{}\" deleted.", K::kName, name, profile),
          {{"uri", fmt::format("{}/{}/profiles/{}", K::kUri, name, profile)}, {"profileName", profile}});
    c.res.Json(200, {{"message", "profile deleted successfully"}});
  }

  // The names of the interface's profiles, read once for the checks that name them.
  std::vector<std::string> ProfileNames(std::string_view name) const {
    auto profiles = provider_->GetProfiles(name);
    if (!profiles) Fail500(profiles.error());
    std::vector<std::string> names;
    for (const Profile& p : *profiles) names.push_back(p.Name);
    return names;
  }

  // Every profile a write names is one of the interface's (`known`).
  static void RequireProfiles(const std::vector<std::string>& known, const std::vector<Profile>& profiles) {
    for (const Profile& p : profiles) {
      if (std::find(known.begin(), known.end(), p.Name) == known.end()) {
        throw server::HttpError(400, fmt::format("profile {} does not exist: profile {} not found", p.Name, p.Name));
      }
    }
  }

  // The kind's checks against the device, when it has any: `walk(Validation&, check)`
  // applies `check` to the profiles of the body, whose record is named `record` ("" for
  // a list body); 400 with the validator's lines.
  template <class Walk>
  void CheckOnDevice(std::string_view name, std::string_view record, const Walk& walk) const {
    if constexpr (requires { typename K::DeviceCheck; }) {
      const typename K::DeviceCheck check(*provider_, name);
      validation::Validation d = validator_.Check(std::string(record));
      walk(d, [&](validation::Validation& n, const Profile& p) { check(n, p); });
      Require(d);
    }
  }

  std::shared_ptr<const Provider> provider_;
  const validation::Validator& validator_;
};

}  // namespace orvel::edge::api::network::netif
