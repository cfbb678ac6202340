// The device's buzzers, each on or off, as the interface manager reports them (tool
// word "buzzer"). Only the state can be changed; nothing is kept between calls.
//
//   buzzer::KRT3Provider p;
//   auto all = p.GetInfos();                              // [] when there is none
//   Status st = p.SetInfo({.name = "Buzzer1", .state = "on"});
//
// Providers hold no state; any number may be used from any threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::buzzer {

inline constexpr std::string_view kTool = "buzzer";

// Carried by every refusal of a request (the handlers answer 400).
inline const Error ErrBadRequest = Error::New("buzzer bad request");

// One buzzer as the tool prints it.
struct QUBTInterface {
  std::string Name;   // "name"
  std::string State;  // "state"
};

struct Capability {
  std::vector<std::string> stateOptions{};
};

// The REST record.
struct Info {
  std::string name{};
  // Answers: the tool's word as printed. Requests: "on", "off", or empty for no change.
  std::string state{};
  Capability capabilities{};  // ignored in requests

  nlohmann::ordered_json ToJson() const;
  // A request; members matched by name in any case, one of the wrong type fails.
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Error: "failed to get interfaces: %v".
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  // Error: "failed to get interface %s: %v".
  [[nodiscard]] virtual Result<Info> GetInfoByName(std::string_view name) const = 0;
  // Switches the buzzer when the requested state differs from its current one; a state
  // outside the options fails with ErrBadRequest ("buzzer bad request: invalid state %s
  // for %s, valid states are %v") and runs nothing.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
};

}  // namespace orvel::edge::osi::buzzer
