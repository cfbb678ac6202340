/*
 * Converts an item's I/O state word to and from JSON, and changes it through the tool only after
 * the caller's earlier read has shown that the item has such a state.
 */
#include "orvel-edge/pkg/osi/device/peripheral/iostate.h"

#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::peripheral {

nlohmann::ordered_json IOState::ToJson() const { return {{"state", state}, {"supported", supported}}; }

Result<IOState> IOState::FromJson(const nlohmann::json& v) {
  IOState s;
  if (auto st = JsonRecord(v, "IOState").Field("state", s.state).Field("supported", s.supported).Finish(); !st) {
    return Fail(st.error());
  }
  return s;
}

// Only an exact match with kNotAvailable means unsupported; an empty word still counts as
// supported.
IOState IOStateOf(std::string_view io_state) { return {std::string(io_state), io_state != kNotAvailable}; }

Status SetIOState(std::string_view tool, std::string_view name, const Result<IOState>& current,
                  std::string_view requested) {
  if (!current) return Fail(Wrap(ErrIOStateUnread, "failed to get iostate for {}: {}", name, current.error()));
  if (!current->supported) return Fail(Errorf("iostate is not supported for {}", name));
  // Tested after the two checks above, so even a request that changes nothing fails when the item
  // is unreadable or has no I/O state.
  if (requested.empty() || requested == kNotAvailable) return {};
  if (auto st = ConfigureQUBTInterface(tool, name, {"set_io_state", std::string(requested)}); !st) {
    return Fail(Wrap(st.error(), "failed to set iostate for {}: {}", name, st.error()));
  }
  return {};
}

}  // namespace orvel::edge::osi::peripheral
