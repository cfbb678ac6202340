// Durations as the configuration files write them: decimal numbers with unit suffixes
// run together ("10s", "1h30m", "1.5h", "-2m", "300ms"; units "ns", "us" or "µs", "ms",
// "s", "m", "h"). The written form is common/text_forms.h's DurationText ("10m0s").
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace orvel::agent::config {

// Errors: `time: invalid duration "x"`, `time: missing unit in duration "5"`,
// `time: unknown unit "d" in duration "5d"`. "0" alone is the one number without a unit.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace orvel::agent::config
