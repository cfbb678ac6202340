// The device's serial ports as the interface manager reports them (tool word
// "serialport"): the electrical interface (RS-232, two- or four-wire RS-485, RS-422),
// the pull-up/down and termination resistors, the line settings each port supports
// (reported, never set here), and the I/O state (whether the port is enabled; a change
// takes effect after a reboot). Nothing is kept between calls.
//
//   serial::KRT3Provider p;
//   Status st = p.SetInfo({.name = "COM1", .interface = "RS-485-2W", .terminator = "enabled"});
//
// Providers hold no state; any number may be used from any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/peripheral/iostate.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::serial {

inline constexpr std::string_view kTool = "serialport";

// Carried by every refusal of a request (the handlers answer 400).
inline const Error ErrBadRequest = Error::New("serial bad request");

using IOState = peripheral::IOState;

// A list the tool may leave out: answered as null then.
using Texts = std::optional<std::vector<std::string>>;
using Numbers = std::optional<std::vector<int64_t>>;

// One port as the tool prints it. A value of another JSON type than these (a quoted
// number among the baud rates) fails the whole read.
struct QUBTInterface {
  std::string Name;                            // "name"
  std::string Device;                          // "device"
  std::string Interface;                       // "interface"
  std::string IOState;                         // "ioState"; "N/A": the port has none
  std::string PullUpDownResistor;              // "pullUpDownResistor"
  std::string Terminator;                      // "terminator"
  Texts SupportedInterfaces;                   // "supportedInterfaces"
  Numbers SupportedBaudrates;                  // "supportedBaudrates"
  Texts SupportedDataBits;                     // "supportedDataBits"
  Texts SupportedStopBits;                     // "supportedStopBits"
  Texts SupportedParities;                     // "supportedParities"
  Texts SupportedFlowControls;                 // "supportedFlowControls"
  std::string PullUpDownResistorConfigurable;  // "pullUpDownResistorConfigurable": "no" when fixed
  std::string TerminatorConfigurable;          // "terminatorConfigurable": "no" when fixed
};

// Option lists keyed by interface word.
using InterfaceOptions = peripheral::ModeOptions;

struct Capability {
  Texts interfaceOptions{};                     // the tool's supported interfaces; [] while disabled
  InterfaceOptions pullUpDownResistorOptions{};  // {} while disabled
  InterfaceOptions terminatorOptions{};          // {} while disabled
};

// The REST record. In requests an empty text asks for no change; the lists are ignored.
struct Info {
  std::string name{};
  std::string device{};
  std::string interface{};           // requests: "RS-232", "RS-485-2W", "RS-422", "RS-485-4W"
  std::string pullUpDownResistor{};  // requests: "enabled", "disabled"
  std::string terminator{};          // requests: "enabled", "disabled"
  Numbers supportedBaudrates{};
  Texts supportedStopBits{};
  Texts supportedDataBits{};
  Texts supportedParities{};
  Texts supportedFlowControls{};
  Capability capabilities{};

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
  // Checks the interface, then the pull-up/down resistor and the terminator against
  // the options of the interface in force (the requested one, else the current one),
  // before running anything; then "set_interface", "set_pull_up_down",
  // "set_terminator" for the values that differ, in this order. A refusal carries
  // ErrBadRequest.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
  // peripheral::SetIOState with the port's current state. A state that the tool would
  // read as an option, or that holds a character outside the name rule (letters,
  // digits, ".", "_", "-"; any length; "" and "N/A" change nothing) fails first with ErrBadRequest ("serial bad request: invalid
  // iostate %s for %s"), before any call.
  [[nodiscard]] virtual Status SetIOStateByName(std::string_view name, const IOState& state) const = 0;
};

}  // namespace orvel::edge::osi::serial
