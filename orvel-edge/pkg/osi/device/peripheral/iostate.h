// The I/O state of an item of the kinds that have one (CAN ports, disks, serial
// ports): whether the item is enabled; a change takes effect after a reboot. The tool
// prints it as the item's "ioState" word, "N/A" when the item has none.
//
//   auto cur = FetchQUBTInterface<can::QUBTInterface>("can", name);
//   Result<IOState> state = cur ? Result<IOState>(IOStateOf(cur->IOState)) : Fail(...);
//   Status st = peripheral::SetIOState("can", name, state, "disabled");
//
// Pure functions and one tool runner; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::peripheral {

struct IOState {
  std::string state;       // the tool's word ("enabled", "disabled", "N/A")
  bool supported = false;  // false exactly when the word is "N/A"

  // {"state", "supported"}
  nlohmann::ordered_json ToJson() const;
  // A request: members matched by name in any case, absent ones empty; a member of the
  // wrong type fails ("json: cannot read a number into field IOState.state (a text)").
  [[nodiscard]] static Result<IOState> FromJson(const nlohmann::json& v);
};

IOState IOStateOf(std::string_view io_state);

// What SetIOState's failure carries when the item's state could not be read first (an
// item the kind does not have, say): nothing was tried on the item.
inline const Error ErrIOStateUnread = Error::New("iostate could not be read");

// The I/O-state change of every kind, given the item's current state as read (or the
// read's failure): "failed to get iostate for %s: %v" (ErrIOStateUnread) when the read
// failed, "iostate is
// not supported for %s" for an item without one; an empty or "N/A" request changes
// nothing; any other runs `<tool> <name> set_io_state <requested>`, also when it equals
// the current state, failing with "failed to set iostate for %s: %w".
[[nodiscard]] Status SetIOState(std::string_view tool, std::string_view name, const Result<IOState>& current,
                                std::string_view requested);

}  // namespace orvel::edge::osi::peripheral
