// The setter convention of the peripheral kinds: a kind's SetInfo reads the item, checks
// every requested setting against the item's option lists before anything runs, queues
// one tool call per setting that differs from the current value, and then runs the
// queue in order. So a refused request changes nothing, and a request that changes
// nothing runs no setter.
//
//   std::vector<peripheral::SetterCall> calls;
//   if (!req.state.empty()) {
//     if (!peripheral::Contains(cur.capabilities.stateOptions, req.state))
//       return Fail(peripheral::InvalidOption(ErrBadRequest, "state", "states", req.state, name, options));
//     if (req.state != cur.state) calls.push_back({"set_state", req.state});
//   }
//   return peripheral::RunSetters("buzzer", name, calls);
//
// Pure functions and one tool runner; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel::edge::osi::peripheral {

// One queued change: `<tool> <name> <setter> [<value>]`.
struct SetterCall {
  std::string setter;                  // "set_state", "mount", ...
  std::optional<std::string> value{};  // absent for one-word changes ("mount")
};

bool Contains(const std::vector<std::string>& options, std::string_view value);

// "<bad request>: invalid <what> <value> for <name>, valid <plural> are [<options>]",
// carrying `bad_request` so that the handlers answer 400.
Error InvalidOption(const Error& bad_request, std::string_view what, std::string_view plural, std::string_view value,
                    std::string_view name, const std::vector<std::string>& options);

// Runs the calls in order; the first failure ends the run with "failed to set %s for
// %s: %w" (setter, name, the tool's error), the calls before it staying applied.
[[nodiscard]] Status RunSetters(std::string_view tool, std::string_view name, const std::vector<SetterCall>& calls);

}  // namespace orvel::edge::osi::peripheral
