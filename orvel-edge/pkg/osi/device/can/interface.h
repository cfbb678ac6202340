// The device's CAN ports as the interface manager reports them (tool word "can"): bit
// rate and its maximum (read only), the termination resistor (settable), and the I/O
// state (whether the port is enabled; a change takes effect after a reboot). Nothing is
// kept between calls.
//
//   can::KRT3Provider p;
//   auto port = p.GetInfoByName("CAN1");
//   Status st = p.SetInfo({.name = "CAN1", .terminator = "enabled"});
//   Status io = p.SetIOStateByName("CAN1", {.state = "disabled"});
//
// Providers hold no state; any number may be used from any threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/peripheral/iostate.h"

namespace orvel::edge::osi::can {

inline constexpr std::string_view kTool = "can";

// Carried by every refusal of a request (the handlers answer 400).
inline const Error ErrBadRequest = Error::New("can bad request");

using IOState = peripheral::IOState;

// One port as the tool prints it. "maximumSupportedBitrate" is a JSON integer; any
// other type (a quoted number) fails the whole read.
struct QUBTInterface {
  std::string Name;                     // "name"
  std::string DeviceName;               // "deviceName"
  std::string Bitrate;                  // "bitrate", as the tool writes it
  int64_t MaximumSupportedBitrate = 0;  // "maximumSupportedBitrate"
  std::string IOState;                  // "ioState"; "N/A": the port has none
  std::string Terminator;               // "terminator"; "N/A": the port has none
};

struct Capability {
  std::vector<std::string> terminatorOptions{};  // ["enabled", "disabled"], [] without one
};

// The REST record. In requests only the terminator is set; the other texts are only
// audited when given.
struct Info {
  std::string name{};
  std::string deviceName{};
  std::string bitrate{};
  std::string terminator{};               // requests: "enabled", "disabled" or empty
  std::string maximumSupportedBitrate{};  // the tool's integer in decimal digits
  Capability capabilities{};              // ignored in requests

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
  // Error: "failed to get interface %s: %v".
  [[nodiscard]] virtual Result<IOState> GetIOStateByName(std::string_view name) const = 0;
  // Sets the terminator when one is requested and it differs from the current one. A
  // terminator outside the port's options fails with ErrBadRequest ("can bad request:
  // invalid terminator %s for %s, valid states are %v") and runs nothing.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
  // peripheral::SetIOState with the port's current state.
  [[nodiscard]] virtual Status SetIOStateByName(std::string_view name, const IOState& state) const = 0;
};

}  // namespace orvel::edge::osi::can
