// The daemon's security setting: the file-verification mode, how files uploaded to the
// daemon must prove that they are genuine: "signature" (a detached signature checked
// with an uploaded public key), "checksum" (the file's SHA-512 sent along) or "none".
// It lives in one small JSON file, read anew on every call.
//
//   auto s = general::KRTProvider().GetSecuritySetting();
//   if (!s) return Fail(s.error());
//   if (*s->fileVerificationMode == general::kModeNone) ...   // always set after a read
//
// Providers keep no state; any number may be used from any threads at once (a write
// replaces the file in one step; of two concurrent writes the later wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::security::general {

inline constexpr std::string_view kSettingsPath = "/var/lib/orvel-edge/security/settings.json";

// `FileVerificationMode` values.
inline constexpr std::string_view kModeSignature = "signature";
inline constexpr std::string_view kModeChecksum = "checksum";
inline constexpr std::string_view kModeNone = "none";

struct SecuritySetting {
  // Absent in a request that leaves the mode as it is; set in every read setting.
  std::optional<std::string> fileVerificationMode;

  // {"fileVerificationMode": mode or null}.
  nlohmann::ordered_json ToJson() const;
  // From a JSON object (null reads as an empty setting); the member is matched by its
  // name in any case, and a member that is not a text fails the whole read.
  [[nodiscard]] static Result<SecuritySetting> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The stored setting. A missing or empty file, and a file without a mode, read as
  // "signature", the strictest mode, so that a device whose setting was never written
  // accepts only signed uploads. A file that cannot be read or parsed is an error.
  [[nodiscard]] virtual Result<SecuritySetting> GetSecuritySetting() const = 0;
  // Stores the setting's mode; a setting without one rewrites the current setting
  // unchanged. The current setting is read first: its failure is returned and nothing
  // is written.
  [[nodiscard]] virtual Status SetSecuritySetting(const SecuritySetting& setting) const = 0;
};

}  // namespace orvel::edge::osi::security::general
