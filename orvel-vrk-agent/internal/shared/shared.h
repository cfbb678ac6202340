// What every part of the agent shares: its version, its fixed run-time paths, the
// private temporary directory of the run, and the set-up and clean-up of its
// directories around each daemon run.
//
//   shared::Setup();                       // fatal (status 1) when a directory cannot be made
//   std::string tmp = shared::VRKTempDir();
//   ...
//   shared::Cleanup();                     // temporary directory, state file, PID file
//
// Paths are written as the device knows them; resolve them with orvel::RootPath. The
// functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::agent::shared {

inline constexpr std::string_view VRKAgentVersion = "1.1.0";

inline constexpr char kRuntimeDir[] = "/run/orvel-vrk-agent";
inline constexpr char kDataDir[] = "/var/lib/orvel-vrk-agent";
inline constexpr char kPidFile[] = "/run/orvel-vrk-agent/ov-vrk-agent.pid";
inline constexpr char kBootedFile[] = "/run/orvel-vrk-agent/booted";
inline constexpr char kStateFile[] = "/run/orvel-vrk-agent/state";
inline constexpr char kCertFile[] = "/etc/orvel/orvel-vrk-agent/cert.pem";

// Wrapped by file errors whose cause is a missing file ("open /x: no such file or directory").
inline const Error ErrNotExist = Error::New("file does not exist");

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Makes `dir` with its missing parents, each with `mode` (before the creation mask), as
// "mkdir -p" does. Errors read "mkdir <path>: <reason>".
[[nodiscard]] Status MkdirAll(const std::string& dir, unsigned int mode);

// The temporary directory of the current run; empty before Setup.
std::string VRKTempDir();

// Makes the run's temporary directory (prefix "orvel-vrk-agent-" in TMPDIR, else /tmp),
// then the runtime and data directories (mode 0755, with parents). A failure leaves no
// temporary directory behind; VRKTempDir is set on success only. Errors:
// "failed to create temp dir: %v", "failed to create runtime dir: %v",
// "failed to create data dir: %v".
[[nodiscard]] Status TrySetup();
// TrySetup, but a failure prints the message with the date and time in front on standard
// error and ends the process with status 1.
void Setup();

// Removes the temporary directory with its content, the state file and the PID file;
// errors are ignored.
void Cleanup();

}  // namespace orvel::agent::shared
