// The program's version, fixed at build time: the package version and the short source
// revision. Constants only.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

// The short source revision, written at build time (cmake/revision.cmake).
extern const char kOrvelGitRevision[];

namespace orvel::edge::cmd {

inline constexpr std::string_view kPackageVersion = ORVEL_EDGE_VERSION;
inline const std::string_view kGitRevision = kOrvelGitRevision;

// "1.0.0 (git:1a2b3c4d)".
inline std::string VersionText() { return fmt::format("{} (git:{})", kPackageVersion, kGitRevision); }

}  // namespace orvel::edge::cmd
