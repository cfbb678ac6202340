/*
 * Converts the time records to and from JSON, checks zone names, and parses the zone table and
 * chronyc's output. ZoneOffset is the centre: it lets a name through to the time-zone database
 * only after IsZoneName accepts it. CheckTimezone and ParseZoneTable both rely on it, so the zones
 * listed for a client pass the same test as a zone in a request. None of this runs a tool.
 */
#include "orvel-edge/pkg/osi/device/time/krt_mapper.h"

#include <cstdlib>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/strings.h"
#include "common/text_forms.h"

namespace orvel::edge::osi::time {
namespace {

// Splits at `sep`, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The pieces are views into the caller's text, which must outlive them. There is always at least
  // one: "" gives one empty piece, and "a//b" gives "a", "" and "b".
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// There is no "." here, so a ".." segment can never pass IsZoneName; "/" is missing because the
// name is split at it first.
bool IsZoneChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '+' || c == '-'; }

// The zone of the system's database, nullptr when it has none of that name.
const date::time_zone* FindZone(std::string_view name) {
  // locate_zone reports an unknown name by throwing. The zone it returns belongs to the database
  // and must not be freed.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

nlohmann::ordered_json Info::ToJson() const {
  return {{"timeUTC", timeUTC}, {"timeLocal", timeLocal}, {"timezone", timezone}};
}

Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  JsonRecord r(v, "Info");
  r.Field("timeUTC", info.timeUTC).Field("timeLocal", info.timeLocal).Field("timezone", info.timezone);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return info;
}

nlohmann::ordered_json ZoneEntity::ToJson() const { return {{"name", name}, {"cca2", cca2}, {"offset", offset}}; }

nlohmann::ordered_json TimesyncInfo::ToJson() const {
  return {{"autoTimesync", autoTimesync ? nlohmann::ordered_json(*autoTimesync) : nlohmann::ordered_json(nullptr)},
          {"autoTimesyncMethod", autoTimesyncMethod},
          {"synchronized", synchronized}};
}

Result<TimesyncInfo> TimesyncInfo::FromJson(const nlohmann::json& v) {
  TimesyncInfo info;
  JsonRecord r(v, "TimesyncInfo");
  // Read by hand because absent must stay distinct from false: absent asks for no change, false
  // switches synchronisation off.
  r.Field("autoTimesync", [&info](const nlohmann::json& m) -> Status {
    if (!m.is_boolean()) return Fail(FieldReadError(JsonTypeName(m), "TimesyncInfo.autoTimesync", ValueKind::kBool));
    info.autoTimesync = m.get<bool>();
    return {};
  });
  r.Field("autoTimesyncMethod", info.autoTimesyncMethod).Field("synchronized", info.synchronized);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return info;
}

// Each part between slashes must be non-empty, must not begin with "-", and may hold only zone
// characters. "Etc/GMT+5" passes; "/Asia/Tokyo", "Asia/" and "-x" do not.
bool IsZoneName(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view segment : Split(name, '/')) {
    if (segment.empty() || segment.front() == '-') return false;
    for (char c : segment) {
      if (!IsZoneChar(c)) return false;
    }
  }
  return true;
}

Result<std::chrono::seconds> ZoneOffset(std::string_view name, std::chrono::sys_seconds at) {
  const date::time_zone* zone = IsZoneName(name) ? FindZone(name) : nullptr;
  if (zone == nullptr) {
    // Worded as the zone loader words it: a name that would lead out of the zone
    // database is invalid; any other that names no zone of it is unknown.
    const bool escapes = name.find("..") != std::string_view::npos || name.starts_with('/') || name.starts_with('\\');
    // The name rule is stricter than this test: "Asia//Tokyo" is refused too, but since it does
    // not lead out of the database it is reported as unknown, not invalid.
    Error cause = escapes ? Error::New("time: invalid location name") : Errorf("unknown time zone {}", name);
    return Fail(Wrap(cause, "failed to load timezone location '{}': {}", name, cause));
  }
  // The offset in force at `at`, daylight saving included: America/St_Johns gives -12600 s in
  // winter and -9000 s in summer.
  return zone->get_info(at).offset;
}

Status CheckTimezone(std::string_view name) {
  auto offset = ZoneOffset(name, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (!offset) return Fail(offset.error());
  return {};
}

std::string OffsetText(std::chrono::seconds offset) {
  const long total = static_cast<long>(offset.count());
  // The sign is taken off before dividing and printed once: -12600 s is 210 minutes, so 3 and 30,
  // "-0330". Odd seconds are dropped.
  const long minutes = std::labs(total) / 60;
  return fmt::format("{}{:02}{:02}", total < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::vector<ZoneEntity> ParseZoneTable(std::string_view table, std::chrono::sys_seconds at) {
  std::vector<ZoneEntity> zones;
  for (std::string_view line : Split(table, '\n')) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> columns = Split(line, '\t');
    // The name is the third column, so a shorter row has none and is skipped. "JP", coordinates
    // and "Asia/Tokyo", parted by tabs, give cca2 "JP" and offset "+0900".
    if (columns.size() < 3) continue;
    // A zone the database cannot load has no offset to show, and no request could set
    // it: it is left out rather than failing the whole list.
    auto offset = ZoneOffset(columns[2], at);
    if (!offset) continue;
    zones.push_back({.name = std::string(columns[2]), .cca2 = std::string(columns[0]), .offset = OffsetText(*offset)});
  }
  return zones;
}

bool IsSynchronized(std::string_view tracking) {
  for (std::string_view line : Split(tracking, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = Split(line, ',');
    // One line with at least eight fields and a non-empty second one is enough: "a,b,c,d,e,f,g,h"
    // counts, "a,,c,d,e,f,g,h" does not. The other fields' values are not looked at.
    if (fields.size() >= 8 && !fields[1].empty()) return true;
  }
  return false;
}

bool IsRFC3339(std::string_view s) { return ParseRFC3339(s).has_value(); }

}  // namespace orvel::edge::osi::time
