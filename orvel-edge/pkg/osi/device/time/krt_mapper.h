// What the time back-end reads and checks: zone names and the zones they load, the
// system's zone table, chrony's tracking line and RFC 3339 times. Pure functions over
// the system's time-zone database; safe from any thread.
//
//   if (auto st = CheckTimezone(req.timezone); !st) return 400 with st.error();
//   auto zones = ParseZoneTable(text, now);     // {"Asia/Tokyo", "JP", "+0900"}, ...
//   bool synced = IsSynchronized(chronyc_output);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/time/interface.h"

namespace orvel::edge::osi::time {

// Whether `name` has the form of a zone name: segments of letters, digits, "_", "+" and
// "-" joined by single "/", none empty and none beginning with "-". Nothing else reaches
// a tool's command line or a path: "..", "-H", "--help" and blanks never pass.
bool IsZoneName(std::string_view name);

// The zone's offset from UTC at `at`, in seconds; "failed to load timezone location
// '%s': %w" when the name is malformed ("time: invalid location name") or the system's
// database lacks it ("unknown time zone %s").
[[nodiscard]] Result<std::chrono::seconds> ZoneOffset(std::string_view name, std::chrono::sys_seconds at);

// ZoneOffset's check alone.
[[nodiscard]] Status CheckTimezone(std::string_view name);

// "+0900", "-0330", "+0000".
std::string OffsetText(std::chrono::seconds offset);

// The entries of a zone table ("zone.tab": country code, coordinates, zone name and an
// optional comment, separated by tabs), in the table's order, each with its offset at
// `at`. Blank lines and lines beginning with "#" give nothing; so do lines with fewer
// than three columns and zones the database cannot load.
std::vector<ZoneEntity> ParseZoneTable(std::string_view table, std::chrono::sys_seconds at);

// Whether `chronyc -c tracking` printed a line of at least eight comma-separated fields
// whose second field (the reference's name or address) is not empty.
bool IsSynchronized(std::string_view tracking);

// Whether `text` is an RFC 3339 time: "YYYY-MM-DD", "T", "hh:mm:ss" with an optional
// fraction of 1 to 9 digits, then "Z" or "+hh:mm"/"-hh:mm"; every part in its range
// (the day within its month, seconds up to 59, offsets below 24 hours).
bool IsRFC3339(std::string_view text);

}  // namespace orvel::edge::osi::time
