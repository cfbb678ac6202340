/*
 * Turns the audit database settings into JSON and back, and derives a size limit from the volume
 * that holds a path. Reading runs in a fixed order: capped file read, parse, object check, decode,
 * then range validation, and the first failure ends it. Saving writes the settings as given
 * without validating them, so out-of-range values only surface as an error on the next read.
 */
#include "orvel-edge/pkg/logging/audit/db/configuration.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/jsonread.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/internal/validation/record.h"

namespace orvel::edge::audit::db {

nlohmann::ordered_json Configuration::ToJson() const {
  nlohmann::ordered_json j;
  j["desiredDiskCacheSizeMB"] = desiredDiskCacheSizeMB;
  j["maxSizeMB"] = maxSizeMB;
  j["enableTimeToLive"] = enableTimeToLive;
  j["timeToLiveDay"] = timeToLiveDay;
  j["reachThresholdPolicy"] = reachThresholdPolicy;
  j["alertThreshold"] = alertThreshold;
  return j;
}

// Works on its own copy of base, so a failed decode discards the half-filled values and leaves the
// caller's object untouched.
Result<Configuration> Configuration::Decode(const nlohmann::json& v, Configuration base) {
  JsonRecord r(v, "Configuration");
  r.Field("desiredDiskCacheSizeMB", base.desiredDiskCacheSizeMB)
      .Field("maxSizeMB", base.maxSizeMB)
      .Field("enableTimeToLive", base.enableTimeToLive)
      .Field("timeToLiveDay", base.timeToLiveDay)
      .Field("reachThresholdPolicy", base.reachThresholdPolicy)
      .Field("alertThreshold", base.alertThreshold);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return base;
}

Status Configuration::Validate() const {
  validation::Validation v("Configuration");
  v.Field("DesiredDiskCacheSizeMB", desiredDiskCacheSizeMB).Min(10);
  // Checked even when enableTimeToLive is false, so a disabled limit still needs a day count in
  // range.
  v.Field("TimeToLiveDay", timeToLiveDay).Min(1).Max(30);
  v.Field("ReachThresholdPolicy", reachThresholdPolicy).OneOf({kPolicyRotate});
  v.Field("AlertThreshold", alertThreshold).Min(50).Max(95);
  return v.Result();
}

Configuration DefaultConfiguration() { return Configuration{}; }

Result<std::optional<Configuration>> ReadConfiguration(const std::string& path) {
  // The settings are a few hundred bytes; anything far larger is not them.
  constexpr size_t kMaxBytes = 1 << 20;
  // Asking for one byte past the cap tells a file of exactly 1048576 bytes, which is accepted,
  // from a longer one.
  auto read = file::ReadFileIfExists(path, kMaxBytes + 1);
  if (!read) return Fail(read.error());
  // A missing file is a success with no value, distinct from an error.
  if (!*read) return std::optional<Configuration>();
  const std::string& text = **read;
  if (text.size() > kMaxBytes) return Fail(Errorf("read {}: file too large", path));
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(ValueReadError(JsonTypeName(*doc), ValueKind::kObject));
  // Starts from zeros rather than DefaultConfiguration, so a cache size left at 0 fails the
  // minimum of 10 instead of passing as a default.
  auto c = Configuration::Decode(*doc, Configuration{0, 0, false, 0, "", 0});
  if (!c) return Fail(c.error());
  if (auto st = c->Validate(); !st) return Fail(st.error());
  return std::optional(*c);
}

// Folds read errors into the empty result; call ReadConfiguration to tell a bad file from a
// missing one.
std::optional<Configuration> LoadConfiguration(const std::string& path) {
  auto c = ReadConfiguration(path);
  return c ? *c : std::nullopt;
}

Status SaveConfiguration(const std::string& path, const Configuration& c) {
  // A temporary file of this write's own, renamed over the settings: concurrent writers
  // never share (or truncate) a file, and a crash leaves the old settings or the new.
  return file::WriteFileAtomic(path, c.ToJson().dump(), 0600);
}

std::optional<int64_t> MaxSizeMBOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in f_frsize units; 128-bit arithmetic keeps the product from overflowing.
  unsigned __int128 block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // Available plus used blocks, which leaves out free space reserved for privileged users.
  unsigned __int128 usable = (static_cast<unsigned __int128>(st.f_bavail) + (st.f_blocks - st.f_bfree)) * block;
  // Half the usable space in decimal megabytes, less 20: 97,280,000,000 bytes gives 48640 - 20 =
  // 48620. Below 40 MB usable the result is negative.
  return static_cast<int64_t>(usable / 2'000'000) - 20;
}

}  // namespace orvel::edge::audit::db
