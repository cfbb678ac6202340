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
//   // dir: <TempRoot>/system/general/general-2093117465 (mode 0700)
//
// TempRoot is made once (by InitProcess, or by the first TempRoot() call if InitProcess
// was not called), private to the daemon's user, and its path is read-only afterwards;
// CheckTempRoot (and so MakeWorkDir) makes it again where it is needed when it is gone.
// All functions are safe from any thread.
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
// parents and their modes; existing ones unchanged; failures ignored) and makes
// TempRoot, which a normal exit of the process removes with its content. Calls after
// the first do nothing.
void InitProcess();

// Creates each missing directory of kFixedDirs below the current root. Failures are
// ignored. (InitProcess calls it once; exposed for tests.)
void CreateFixedDirs();

// Makes a new temporary root: "orvel-edge-<random digits>" in the system's temporary
// directory ($TMPDIR, else /tmp), mode 0700, kept for the life of the process, and
// returns its path (a name that was never made when the temporary directory is
// unusable; CheckTempRoot then refuses it). The process's own root is TempRoot(); this
// is exposed for tests.
std::string MakeTempRoot();

// The process's temporary root, made once (by InitProcess, or by the first call).
const std::string& TempRoot();

// Whether TempRoot is the private directory of this process: a directory, not a link,
// owned by the process's user and closed to everyone else. A root that is gone (a
// clean-up of the temporary directory removed it) is made again at once with mode 0700;
// one that something else now takes the place of is refused, since whoever controls it
// could swap files that the platform's tools later run as root. Errors: "temporary root
// <path>: <mkdir's error>", "... is a link", "... is not a directory", "... is owned by
// another user", "... is open to other users".
[[nodiscard]] Status CheckTempRoot();
// Carried by every refusal of CheckTempRoot.
inline const Error ErrTempRootRefused = Error::New("temporary root refused");

// Checks TempRoot (CheckTempRoot; nothing is made below a root it refuses), creates
// TempRoot/<area...> with missing parents (mode 0755), then a fresh directory inside it
// named `prefix` followed by random digits (mode 0700), and returns the new directory's
// path. Failures are the check's or the file system's error ("mkdir <path>: permission
// denied"). Nothing removes the directory but its user.
[[nodiscard]] Result<std::string> MakeWorkDir(std::initializer_list<std::string_view> area,
                                              std::string_view prefix = "");

}  // namespace orvel::edge::edgef
