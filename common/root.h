// Every fixed path of the system ("/run/orvel-edge/core.sock", "/etc/orvel/...") is
// written as the device knows it and resolved here, below the root directory named by
// ORVEL_ROOT (unset or empty: "/"). Tests and the demo run each process under its own
// root, an ordinary file tree.
//
//   std::string sock = orvel::RootPath("/run/orvel-edge/core.sock");
//
// See also: the daemon's temporary root is orvel-edge/pkg/edgef/process.h (TempRoot);
// the command tree's root is orvel-edge/cmd/orvel-edge/commands.h.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The root directory, without a trailing slash ("" for "/").
std::string RootDir();
// `path` (absolute) below the root directory; a relative path is returned unchanged.
std::string RootPath(std::string_view path);

}  // namespace orvel
