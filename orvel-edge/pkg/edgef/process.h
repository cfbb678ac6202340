// Process start-up of the daemon: the fixed directories and the per-process temporary
// root. C++ has no package initialisation, so the program entry calls InitProcess()
// first, before the command line is parsed and before any thread starts.
//
//   int main(int argc, char** argv) {
//     edgef::InitProcess();
//     ...
//   }
//   // later, in a component:
//   Result<std::string> dir = edgef::MakeWorkDir({"system", "general"}, "general-");
//   // dir: <TempRoot>/system/general/general-2093117465 (mode 0700; TempRoot 0700)
//
// TempRoot is fixed once (by InitProcess, or by the first TempRoot() call if InitProcess
// was not called) and read-only afterwards; all functions are safe from any thread.
//
// See also: starting programs is common/process.h; running outside tools is
// internal/cmdutils; ORVEL_ROOT is common/root.h.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "orvel-edge/pkg/edgef/paths.h"

namespace orvel::edge::edgef {

// Creates the missing fixed directories (kFixedDirs, below RootPath, with missing
// parents and their modes; existing ones unchanged; failures ignored) and reserves
// TempRoot. Calls after the first do nothing.
void InitProcess();

// Creates each missing directory of kFixedDirs below the current root. Failures are
// ignored. (InitProcess calls it once; exposed for tests.)
void CreateFixedDirs();

// Reserves a new temporary root: makes "orvel-edge-<random digits>" in the system's
// temporary directory ($TMPDIR, else /tmp), removes it again at once, and returns its
// path. The process's own root is TempRoot(); this is exposed for tests.
std::string ReserveTempRoot();

// The process's temporary root (a path that need not exist).
const std::string& TempRoot();

// Makes TempRoot (mode 0700) when it is missing at the first call, never again, and
// checks it at every call: it must be a directory, not a link, of this process's user,
// that no one else may write to. Uploads handed to tools that run as root lie below it,
// so whoever could change a directory on the way could swap them. The daemon calls it
// at start, before anything spools below the root. Errors: "mkdir <root>: ...",
// "stat <root>: ...", "temporary root <root> is not private: <why>".
[[nodiscard]] Status EnsureTempRoot();

// Removes TempRoot with everything below it, when it is the private root that
// EnsureTempRoot accepts (anything else at its path is left alone). For the daemon's
// last step, once every component has stopped: nothing of a run is kept for the next.
void RemoveTempRoot();

// Checks TempRoot (EnsureTempRoot), creates TempRoot/<area...> with missing parents
// (mode 0755), then a fresh directory inside it named `prefix` followed by random
// digits (mode 0700), and returns the new directory's path. Failures are the root's
// refusal or the file system's error ("mkdir <path>: permission denied"). Nothing
// removes the directory but its user.
[[nodiscard]] Result<std::string> MakeWorkDir(std::initializer_list<std::string_view> area,
                                              std::string_view prefix = "");

}  // namespace orvel::edge::edgef
