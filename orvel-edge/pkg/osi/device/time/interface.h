// The device's clock, time zone and automatic time synchronisation. The back-end reads
// the zone from the system's files anew on every call, runs the system's tools for every
// change and keeps no state.
//
//   time::KRTProvider p;
//   auto now = p.GetInfo();
//   if (now) log.Info("zone {}", now->timezone);
//   Status st = p.SetInfo({.timeUTC = "2024-03-05T09:07:00Z", .timezone = "Asia/Tokyo"});
//   bool on = p.IsAutoTimesync();
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::time {

struct Info {
  // Answers: the current time, RFC 3339, whole seconds, "Z". Requests: the time to set
  // in RFC 3339 form; empty means no change.
  std::string timeUTC{};
  // Answers: the same instant in the device's zone, with its offset. Ignored in requests.
  std::string timeLocal{};
  // A zone name of the time-zone database. Requests: the zone to set; empty: no change.
  std::string timezone{};

  // {"timeUTC", "timeLocal", "timezone"}, in this order.
  nlohmann::ordered_json ToJson() const;
  // From a JSON object (null reads as an empty request); members are matched by name in
  // any case, unknown ones ignored, and one of the wrong type fails the whole read
  // ("json: cannot read a number into field Info.timeUTC (a text)").
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

// {"timeUTC", "timeLocal", "timezone"}, in this order.
inline nlohmann::ordered_json ToJson(const Info& info) { return info.ToJson(); }

// One zone of the system's zone table.
struct ZoneEntity {
  std::string name{};    // third column: the zone name
  std::string cca2{};    // first column: the two-letter country code
  std::string offset{};  // the zone's offset from UTC now: "+0900", "-0330", "+0000"

  // {"name", "cca2", "offset"}, in this order.
  nlohmann::ordered_json ToJson() const;
};

struct TimesyncInfo {
  // Answers: always present. Requests: absent (or null) means no change.
  std::optional<bool> autoTimesync{};
  std::string autoTimesyncMethod = "NTP/NTS";
  bool synchronized = false;

  // {"autoTimesync", "autoTimesyncMethod", "synchronized"}; an absent autoTimesync is null.
  nlohmann::ordered_json ToJson() const;
  // As Info::FromJson ("json: cannot read a text into field TimesyncInfo.autoTimesync
  // (a true/false value)").
  [[nodiscard]] static Result<TimesyncInfo> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The current time in UTC and in the device's zone, and the zone's name.
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
  // The zones of the system's zone table, in its order, each with its offset now.
  [[nodiscard]] virtual Result<std::vector<ZoneEntity>> GetTimezones() const = 0;
  // Whether synchronisation is switched on and whether the clock is synchronised; a
  // failing tool reads as false.
  virtual TimesyncInfo GetTimesyncInfo() const = 0;
  // Sets the clock when `timeUTC` is given, then the zone when `timezone` is given; the
  // first failure ends the call. `timeLocal` is not used.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
  // Enables and starts, or disables and stops, the synchronisation service.
  [[nodiscard]] virtual Status SetAutoTimesync(bool on) const = 0;
  virtual bool IsAutoTimesync() const = 0;
};

}  // namespace orvel::edge::osi::time
