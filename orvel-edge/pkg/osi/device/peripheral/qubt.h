// The interface manager `ov-interface-mgmt`, as the seven peripheral kinds (buttons,
// buzzers, CAN ports, digital I/O, disks, partitions, serial ports) drive it: a kind's
// items read as JSON, one item read by name, and one change of an item. Every call runs
// the tool by name through PATH with a limit of 10 seconds; nothing is cached.
//
//   auto all = peripheral::FetchQUBTInterfaces<can::QUBTInterface>("can");
//   auto one = peripheral::FetchQUBTInterface<can::QUBTInterface>("can", "CAN1");
//   Status st = peripheral::ConfigureQUBTInterface("can", "CAN1", {"set_terminator", "enabled"});
//
// An item name is handed to the tool as one argument: a name that fails
// validation::ValidateArgName (a leading "-" would read as an option) runs nothing and
// fails with validation::ErrInvalidName. A record type T needs `Status ReadJson(const
// nlohmann::json&, T&)` in its namespace (see cmdutils.h).
//
// Thread safety: every function may run on any thread; the tool orders concurrent
// changes of one item itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/validation/names.h"

namespace orvel::edge::osi::peripheral {

inline constexpr std::string_view kProgram = "ov-interface-mgmt";
inline constexpr int kCommandTimeoutSeconds = 10;

// The tool's word for a feature the item does not have (an I/O state, a terminator).
inline constexpr std::string_view kNotAvailable = "N/A";

// The tool's flags: "Y" (exactly) and "yes" are true, any other text false.
constexpr bool IsY(std::string_view text) { return text == "Y"; }
constexpr bool IsYes(std::string_view text) { return text == "yes"; }

// `ov-interface-mgmt <tool> --json`: every item of the kind; a tool that prints null
// gives an empty list.
template <class T>
[[nodiscard]] Result<std::vector<T>> FetchQUBTInterfaces(std::string_view tool) {
  return cmdutils::FetchJSON<std::vector<T>>({std::string(kProgram), std::string(tool), "--json"},
                                             kCommandTimeoutSeconds);
}

// `ov-interface-mgmt <tool> <name> --json`.
template <class T>
[[nodiscard]] Result<T> FetchQUBTInterface(std::string_view tool, std::string_view name) {
  if (auto st = validation::ValidateArgName(name); !st) return Fail(st.error());
  return cmdutils::FetchJSON<T>({std::string(kProgram), std::string(tool), std::string(name), "--json"},
                                kCommandTimeoutSeconds);
}

// `ov-interface-mgmt <tool> <name> <args...>`. Failure: "failed to configure QUBT
// interface: %w, log: %s" (the runner's error, the tool's output).
[[nodiscard]] Status ConfigureQUBTInterface(std::string_view tool, std::string_view name,
                                            const std::vector<std::string>& args);

}  // namespace orvel::edge::osi::peripheral
