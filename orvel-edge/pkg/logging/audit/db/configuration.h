// The retention settings of the audit database and their file
// "/var/lib/orvel-edge/data/audit/configuration.json": how large "audit.db" may grow
// before the oldest records are rotated out, at what share of that an alert is
// raised, and the optional time to live of records.
//
//   Configuration c = DefaultConfiguration();
//   c.enableTimeToLive = true;
//   if (auto st = c.Validate(); !st) ...;      // names the field and the broken rule
//   auto st = SaveConfiguration(path, c);       // 0600, replaces the old file
//
// Plain values and functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::audit::db {

inline constexpr std::string_view kConfigurationPath = "/var/lib/orvel-edge/data/audit/configuration.json";
// The file system whose size bounds the desired database size.
inline constexpr std::string_view kLogFileSystem = "/var/log/";

inline constexpr int64_t kDefaultDesiredSizeMB = 100;
inline constexpr std::string_view kPolicyRotate = "rotate";

struct Configuration {
  int64_t desiredDiskCacheSizeMB = kDefaultDesiredSizeMB;  // 10 .. maxSizeMB, units of 1,000,000 bytes
  int64_t maxSizeMB = 0;                                   // derived, never taken from input
  bool enableTimeToLive = false;
  int timeToLiveDay = 7;                                   // 1 .. 30
  std::string reachThresholdPolicy = std::string(kPolicyRotate);
  int64_t alertThreshold = 80;                             // 50 .. 95, percent of the desired size

  // The six keys in this order.
  nlohmann::ordered_json ToJson() const;
  // Reads a JSON object over `base`: members present replace its values, others keep
  // them (matched exactly, then case-insensitively; a wrong type fails the read).
  [[nodiscard]] static Result<Configuration> Decode(const nlohmann::json& v, Configuration base);
  // Every rule but the upper bound of the desired size; the failure names each field
  // ("Key: 'Configuration.TimeToLiveDay' Error:Field validation for 'TimeToLiveDay'
  // failed on the 'max' tag"), one line per field.
  [[nodiscard]] Status Validate() const;

  bool operator==(const Configuration&) const = default;
};

// The settings used when the file is missing or not valid.
Configuration DefaultConfiguration();

// The file's settings: nullopt when there is no file; an error naming the cause when it
// is there but can't be read, decoded or validated.
Result<std::optional<Configuration>> ReadConfiguration(const std::string& path);
// The file's settings, when it can be read, decoded and validated; nullopt otherwise.
std::optional<Configuration> LoadConfiguration(const std::string& path);

// Writes the compact JSON form to `path` with mode 0600, replacing any old file in one
// step: each call writes and syncs a temporary file of its own beside it, then renames
// it over the old one, so a reader (or a restart after a crash) sees the old or the new
// settings whole, never a part. Concurrent calls are safe; the last rename wins.
[[nodiscard]] Status SaveConfiguration(const std::string& path, const Configuration& c);

// Half the usable capacity of the file system holding `path` (bytes available to
// unprivileged users plus bytes in use), in units of 1,000,000 bytes, less 20.
// nullopt when the file system's statistics can't be read.
std::optional<int64_t> MaxSizeMBOf(const std::string& path);

}  // namespace orvel::edge::audit::db
