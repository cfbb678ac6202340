// Included by a fuzz target that runs the daemon's code: the daemon's logger is turned
// down before the first input, so that what the code logs about odd input (thousands of
// lines in a fuzzing run) does not bury the fuzzer's own report. A fuzz target runs quiet.
#pragma once

#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::fuzz {

// Set before main: the target is one source file, so this runs once.
[[maybe_unused]] static const bool kDaemonLogQuiet = [] {
  orvel::edge::edgef::SetLevel(orvel::edge::edgef::Level::kPanic);
  return true;
}();

}  // namespace orvel::fuzz
