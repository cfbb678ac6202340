// The daemon's well-known paths, written as the device knows them; resolve each through
// orvel::RootPath before use. Constants only, safe from any thread.
#pragma once

#include <array>
#include <string_view>
#include <sys/types.h>

namespace orvel::edge::edgef {

// The daemon's internal API socket and the address its own clients use.
inline constexpr std::string_view kCoreSocketPath = "/run/orvel-edge/core.sock";

// The system profile: custom.yaml first, default.yaml when custom.yaml cannot be read.
inline constexpr std::string_view kProfileDir = "/etc/orvel/orvel-edge/profile";
inline constexpr std::string_view kCustomProfilePath = "/etc/orvel/orvel-edge/profile/custom.yaml";
inline constexpr std::string_view kDefaultProfilePath = "/etc/orvel/orvel-edge/profile/default.yaml";

struct FixedDir {
  std::string_view path;
  mode_t mode;
};

// Created by InitProcess when missing, in this order (parents before children).
inline constexpr std::array<FixedDir, 12> kFixedDirs = {{
    {"/etc/orvel/orvel-edge", 0755},
    {"/etc/orvel/orvel-edge/profile", 0755},
    {"/etc/orvel/orvel-edge/services", 0755},
    {"/etc/orvel/orvel-edge/plugins", 0755},
    {"/run/orvel-edge", 0755},
    {"/var/lib/orvel-edge", 0755},
    {"/var/lib/orvel-edge/data", 0755},
    {"/var/lib/orvel-edge/data/account", 0755},
    {"/var/lib/orvel-edge/nginx", 0755},
    {"/var/lib/orvel-edge/security", 0700},
    {"/var/lib/orvel-edge/security/certificate", 0700},
    {"/var/log/orvel-edge", 0755},
}};

}  // namespace orvel::edge::edgef
