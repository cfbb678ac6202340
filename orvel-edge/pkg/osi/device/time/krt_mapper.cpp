#include "orvel-edge/pkg/osi/device/time/krt_mapper.h"

#include <cstdlib>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/strings.h"

namespace orvel::edge::osi::time {
namespace {

// Splits at `sep`, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool IsZoneChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '+' || c == '-'; }

// The zone of the system's database, nullptr when it has none of that name.
const date::time_zone* FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// `n` digits at `s[at]` as a number, -1 when any is not a digit.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!IsAsciiDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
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
  r.Field("autoTimesync", [&info](const nlohmann::json& m) -> Status {
    if (!m.is_boolean()) {
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field TimesyncInfo.autoTimesync of type bool",
                         JsonTypeName(m)));
    }
    info.autoTimesync = m.get<bool>();
    return {};
  });
  r.Field("autoTimesyncMethod", info.autoTimesyncMethod).Field("synchronized", info.synchronized);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return info;
}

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
    Error cause = IsZoneName(name) ? Errorf("unknown time zone {}", name) : Error::New("time: invalid location name");
    return Fail(Wrap(cause, "failed to load timezone location '{}': {}", name, cause));
  }
  return zone->get_info(at).offset;
}

Status CheckTimezone(std::string_view name) {
  auto offset = ZoneOffset(name, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (!offset) return Fail(offset.error());
  return {};
}

std::string OffsetText(std::chrono::seconds offset) {
  const long total = static_cast<long>(offset.count());
  const long minutes = std::labs(total) / 60;
  return fmt::format("{}{:02}{:02}", total < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::vector<ZoneEntity> ParseZoneTable(std::string_view table, std::chrono::sys_seconds at) {
  std::vector<ZoneEntity> zones;
  for (std::string_view line : Split(table, '\n')) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> columns = Split(line, '\t');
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
    if (fields.size() >= 8 && !fields[1].empty()) return true;
  }
  return false;
}

bool IsRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05
  constexpr size_t kBase = 19;
  if (s.size() < kBase + 1) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return false;
  }
  const date::year_month_day_last last{date::year{year}, date::month_day_last{date::month(static_cast<unsigned>(month))}};
  if (static_cast<unsigned>(day) > static_cast<unsigned>(last.day())) return false;

  std::string_view rest = s.substr(kBase);
  if (rest.front() == '.') {
    size_t n = 1;
    while (n < rest.size() && IsAsciiDigit(rest[n])) ++n;
    if (n == 1 || n > 10) return false;  // 1 to 9 digits
    rest.remove_prefix(n);
  }
  if (rest == "Z") return true;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return false;
  const int off_hour = Digits(rest, 1, 2), off_minute = Digits(rest, 4, 2);
  return off_hour >= 0 && off_hour < 24 && off_minute >= 0 && off_minute < 60;
}

}  // namespace orvel::edge::osi::time
