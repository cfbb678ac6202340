// The setter convention of the peripheral kinds: a kind's SetInfo reads the item, checks
// every requested setting against the item's option lists before anything runs, queues
// one tool call per setting that differs from the current value, and then runs the
// queue in order. So a refused request changes nothing, and a request that changes
// nothing runs no setter.
//
//   auto cur = GetInfoByName(req.name);
//   if (!cur) return Fail(cur.error());
//   return peripheral::ApplySettings(ErrBadRequest, "buzzer", req.name,
//       {{"state", "states", "set_state", req.state, cur->state, cur->capabilities.stateOptions}});
//
// A kind whose options depend on a mode (the DIO direction, the serial interface) keeps
// them as ModeOptions and hands in the list under the mode in force (OptionsUnder).
//
// Pure functions and one tool runner; safe from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// One setting of a request, in the kind's fixed order.
struct Setting {
  std::string_view what;                    // "terminator": the refusal's words
  std::string_view plural;                  // "states"
  std::string_view setter;                  // "set_terminator"
  const std::string& requested;             // empty: no change asked
  const std::string& current;               // the item's value as read
  const std::vector<std::string>& options;  // the item's options for it
  bool compares = true;                     // false: set also when equal to the current value
};

// The setter convention over `settings` in order: one not requested is skipped; one
// outside its options fails at once with InvalidOption (bad_request, its words, the
// request, `name`, the options) and nothing runs; one that differs from its current
// value, or whose setter does not compare, queues (setter, requested). Then RunSetters
// runs the queue.
[[nodiscard]] Status ApplySettings(const Error& bad_request, std::string_view tool, std::string_view name,
                                   std::initializer_list<Setting> settings);

// Option lists keyed by a mode word (the DIO direction, the serial interface).
using ModeOptions = std::map<std::string, std::vector<std::string>>;

// The options under `mode`; a mode without an entry offers nothing.
const std::vector<std::string>& OptionsUnder(const ModeOptions& options, const std::string& mode);

// {mode: [options...], ...}, the modes in order, as every map of the answers.
nlohmann::ordered_json ModeOptionsJson(const ModeOptions& options);

}  // namespace orvel::edge::osi::peripheral
