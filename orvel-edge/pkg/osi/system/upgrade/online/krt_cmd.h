// The package tools' command lines. The tools are run by absolute path (below the root,
// as every fixed path), never through a shell and never found through the search path;
// every name is one argument of its own. Time-limited runs kill only the tool at their
// limit; the upgrade runs under the task's context and takes its whole process group
// with it when that ends. Standard output and standard error are read together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::osi::online {

inline constexpr std::string_view kDpkgQuery = "/usr/bin/dpkg-query";
inline constexpr std::string_view kApt = "/usr/bin/apt";
inline constexpr std::string_view kAptGet = "/usr/bin/apt-get";
inline constexpr std::string_view kAptCache = "/usr/bin/apt-cache";

// The fields dpkg-query prints per package, TAB-separated, one line each.
inline constexpr std::string_view kDpkgFormat =
    "${Package}\t${Version}\t${Architecture}\t${db:Status-Status}\t${Installed-Size}\t${binary:Summary}\n";

// Time limits in seconds.
inline constexpr int kQueryTimeout = 10;
inline constexpr int kUpdateTimeout = 60;
inline constexpr int kDryRunTimeout = 240;

// "/usr/bin/dpkg-query" "-Wf" <format>.
cmdutils::ExecResult RunDpkgQuery();
// "/usr/bin/apt" "list" "--upgradable".
cmdutils::ExecResult RunAptListUpgradable();
// "/usr/bin/apt-cache" "show" "<name>=<version>".
cmdutils::ExecResult RunAptCacheShow(std::string_view name, std::string_view version);
// "/usr/bin/apt-get" "update" "-y" "--option=Dpkg::Progress-Fancy=0" "-q=1".
cmdutils::ExecResult RunAptGetUpdate();
// "/usr/bin/apt-get" ("install" NAMES... | "upgrade") "--dry-run" "-y"
// "--no-install-recommends" "--option=Dpkg::Progress-Fancy=0" "-q=1".
cmdutils::ExecResult RunAptGetDryRun(const std::vector<std::string>& names);
// "/usr/bin/apt" ("install" NAMES... | "upgrade") "-y" "--no-install-recommends"
// "--option=Dpkg::Progress-Fancy=0" "-q=1", until it ends or `ctx` does.
cmdutils::ExecResult RunAptUpgrade(const Context& ctx, const std::vector<std::string>& names);

}  // namespace orvel::edge::osi::online
