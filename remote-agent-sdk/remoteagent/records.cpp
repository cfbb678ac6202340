/*
 * Converts the enrolment and registration records to and from JSON and renders records as text for
 * logs. The two decoders treat bad input differently: UnmarshalJSON is all or nothing, filling a
 * fresh record that replaces the old one only at the end, while MergeJSON takes each usable member
 * and leaves the other fields alone. ValueText walks a JSON value recursively and also prints the
 * Extra members for DebugText.
 */
#include "remote-agent-sdk/remoteagent/records.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/jsonread.h"

namespace orvel::sdk::remoteagent {
namespace {

constexpr const char* kMemberID = "enrollmentId";
constexpr const char* kMemberCert = "enrollmentCert";
constexpr const char* kMemberPK = "enrollmentPK";

// An empty string is still a string, so "" overwrites the field, while null or a number leaves it.
void MergeText(const nlohmann::json& obj, std::string_view name, std::string& field) {
  if (const nlohmann::json* m = FindMember(obj, name); m != nullptr && m->is_string()) field = m->get<std::string>();
}

}  // namespace

std::string EnrollRequest::MarshalJSON() const {
  // nlohmann's object is a std::map: members come out sorted by name, as a map would.
  nlohmann::json body = nlohmann::json::object();
  body["modelName"] = ModelName;
  body["serialNumber"] = SerialNumber;
  // Assigned after the two fields so that Extra wins a clash: ModelName "M" with Extra modelName 7
  // sends 7.
  for (const auto& [name, value] : Extra) body[name] = value;
  // The default error handler would throw on invalid UTF-8; -1 keeps the body on one line without
  // spaces.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status EnrollResponse::UnmarshalJSON(std::string_view text) {
  // Measured on the raw text before a tree is built, which also bounds the recursion of ValueText
  // over the Extra read here.
  if (JsonDeeperThan(text, kMaxAnswerDepth)) {
    return Fail(Errorf("enroll response: nested deeper than {} levels", kMaxAnswerDepth));
  }
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("enroll response: not valid JSON"));
  if (!j.is_object()) return Fail(Errorf("enroll response: a JSON object is expected, not {}", j.type_name()));
  EnrollResponse out;
  // Checked in this order, so {} is reported as lacking enrollmentId.
  for (auto [member, field] :
       {std::pair{kMemberID, &out.ID}, std::pair{kMemberCert, &out.EnrollCert}, std::pair{kMemberPK, &out.EnrollPK}}) {
    auto it = j.find(member);
    if (it == j.end()) return Fail(Errorf("enroll response: member \"{}\" is missing", member));
    if (!it->is_string()) return Fail(Errorf("enroll response: member \"{}\" is not a text", member));
    *field = it->get<std::string>();
    // Whatever is still in j after the loop becomes Extra, so the named members must go.
    j.erase(it);
  }
  for (auto& [name, value] : j.items()) out.Extra.emplace(name, value);
  *this = std::move(out);
  return {};
}

void RegisterOut::MergeJSON(const nlohmann::json& v) {
  if (!v.is_object()) return;
  MergeText(v, "protocol", Protocol);
  MergeText(v, "hostName", HostName);
  if (const nlohmann::json* m = FindMember(v, "port"); m != nullptr && m->is_number_integer()) {
    // Non-negative numbers are parsed as unsigned and negative ones as signed, so each is compared
    // in its own type. Without the check get<int> would narrow silently; 99999999999 exceeds
    // 2147483647 and is passed over.
    const bool fits = m->is_number_unsigned()
                          ? m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                          : m->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                m->get<int64_t>() <= std::numeric_limits<int>::max();
    if (fits) Port = m->get<int>();
  }
  MergeText(v, "authType", AuthType);
  // Merged member by member, so an authData holding only a certificate keeps the earlier CA and
  // key.
  if (const nlohmann::json* auth = FindMember(v, "authData"); auth != nullptr && auth->is_object()) {
    MergeText(*auth, "psk", AuthData.PSK);
    MergeText(*auth, "ca", AuthData.CA);
    MergeText(*auth, "certificate", AuthData.Certificate);
    MergeText(*auth, "privateKey", AuthData.PrivateKey);
  }
}

std::string ValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += ValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // Iteration follows the object's sorted map, so the text is the same whatever order the
      // members arrived in.
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + ValueText(item);
      }
      return out + "]";
    }
    default:
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string DebugText(const EnrollResponse& r) {
  // Parentheses matter: braces could make nlohmann wrap the map in an array.
  nlohmann::json extra(r.Extra);
  return fmt::format("{{ID:{} EnrollCert:{} EnrollPK:<hidden> Extra:{}}}", r.ID, r.EnrollCert, ValueText(extra));
}

std::string DebugText(const ReportedMetric& m) {
  return fmt::format("{{Name:{} Type:{} Value:{}}}", m.Name, m.Type, metric::ValueText(m.Value));
}

std::string DebugText(const Event& e) {
  return fmt::format("{{PrvdName:{} SrcName:{} TagName:{} Value:{} Severity:{}}}", e.PrvdName, e.SrcName, e.TagName,
                     metric::ValueText(e.Value), e.Severity);
}

}  // namespace orvel::sdk::remoteagent
