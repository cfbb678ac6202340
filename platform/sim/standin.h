// The shared part of the C++ stand-ins, as lib/standin.sh is for the shell ones, with the
// same layout below $ORVEL_ROOT/platform: one line per call in "calls.log", and fault
// injection from "<tool>/fault/<key>/" ("delay", "error", "output", "status"; the
// longest key that begins the arguments wins, "all" matches every call).
//
//   int main(int argc, char** argv) {
//     std::vector<std::string> args(argv + 1, argv + argc);
//     standin::Begin("systemctl", args);   // may print a fault's output and exit
//     ...
//   }
//
// For single-threaded stand-in programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::standin {

// $ORVEL_ROOT/platform.
std::string SimDir();
// The tool's own state directory, SimDir()/<tool>.
std::string ToolDir(std::string_view tool);

// Logs the call and applies any fault injected for these arguments; returns when the
// tool should go on with its own behaviour, else exits the process. A stand-in never runs
// on the machine itself: without a device root (ORVEL_ROOT unset, empty or "/") it prints
// "<tool> (simulated): ORVEL_ROOT names no device root" and exits with status 1, having
// made nothing.
void Begin(std::string_view tool, const std::vector<std::string>& args);

// Prints "<tool>: <message>" to standard error and exits with status 1.
[[noreturn]] void UsageError(std::string_view tool, std::string_view message);

// For the services that drive a bus connection's event loop themselves, beside their own
// files: poll(2)'s wait until `deadline_usec` (CLOCK_MONOTONIC, in microseconds, as the
// bus library gives it; UINT64_MAX for none), in whole milliseconds rounded up and at
// most `cap_ms` (-1: no cap, so no deadline waits for ever).
int PollTimeoutMs(uint64_t deadline_usec, int cap_ms);

}  // namespace orvel::platform::standin
