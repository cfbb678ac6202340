// The allow-list back-end of the KRT3 platform: the allow-list files below
// "/etc/orvel/orvel-edge/services" (read afresh on every call, never written) and
// systemd through `systemctl` (krt_cmd.h).
//
// File format: lines separated by line feeds, each trimmed of white space; empty lines
// and lines beginning with "#" are skipped; any other line is one unit name taken whole
// ("ssh", "nginx.service", even "app # remark"). The main list "services.list" is read
// when it exists; the drop-in directory "services.list.d" adds every entry that is not a
// directory and whose name ends in ".list", in byte order of the names. The union of all
// names, without duplicates, in byte order, is the allow-list.
//
// Stateless but for its two paths; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/system/service/interface.h"

namespace orvel::edge::osi::service {

inline constexpr std::string_view kServicesDir = "/etc/orvel/orvel-edge/services";
inline constexpr std::string_view kConfigPath = "/etc/orvel/orvel-edge/services/services.list";
inline constexpr std::string_view kCustomPath = "/etc/orvel/orvel-edge/services/services.list.d";

// The unit names of one allow-list file's content, in file order.
std::vector<std::string> ParseAllowList(std::string_view content);

// The allow-list from the main list at `config_path` and the drop-in directory at
// `custom_path` (both as given, not below the root). Errors: the drop-in directory's
// listing ("open <dir>: permission denied") and any file's read ("read <path>: is a
// directory"), unchanged.
[[nodiscard]] Result<std::vector<std::string>> ReadAllowList(const std::string& config_path,
                                                             const std::string& custom_path);

class KRTProvider final : public Provider {
 public:
  // The paths as the system knows them are resolved below the root by the caller.
  KRTProvider(std::string config_path, std::string custom_path);

  // Errors: "failed to get services: %w"; "failed to build info for service %s: %w".
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  // Errors, in order: "service name cannot be empty", "failed to get services: %w",
  // "service %s not found" (not listed, or listed but unknown to systemd), "failed to
  // build info for service %s: %w".
  [[nodiscard]] Result<Info> GetInfoByName(const std::string& name) const override;
  // Errors, in order: "service name cannot be empty", "failed to get services: %w",
  // "service %s not found", "service %s does not exist", "failed to get current state:
  // %w", "failed to %s service %s: %w" (an action that ran before the failing one stays
  // in force).
  [[nodiscard]] Status SetInfo(const Info& info) const override;

 private:
  [[nodiscard]] Result<std::vector<std::string>> AllowList() const;

  std::string config_path_;
  std::string custom_path_;
};

}  // namespace orvel::edge::osi::service
