// The device's disks as the interface manager reports them (tool word "disk"): the
// system disk and any other, with their device, partition count, automount setting and
// health, and the I/O state (whether the disk is enabled; a change takes effect after a
// reboot). An eMMC disk's health is its wear: the card's life-time estimate, read
// through `udevadm` and sysfs, translated into a used range and a status word that the
// cloud agent raises its storage events from. Nothing is kept between calls.
//
//   disk::KRT3Provider p;
//   auto all = p.GetInfos();                  // all[0].health.status == "Normal", ...
//   Status st = p.SetInfo({.name = "SD", .automountSetting = "true"});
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

namespace orvel::edge::osi::disk {

inline constexpr std::string_view kTool = "disk";

// Carried by every refusal of a request (the handlers answer 400).
inline const Error ErrBadRequest = Error::New("disk bad request");

using IOState = peripheral::IOState;

// One disk as the tool prints it. "numberOfPartitions" is a JSON integer; any other
// type (a quoted number) fails the whole read.
struct QUBTInterface {
  std::string Name;                // "name"; an eMMC disk's contains "eMMC"
  std::string Device;              // "device", handed to udevadm; "N/A": none
  std::string SystemDisk;          // "systemDisk": "Y" for the system disk
  int64_t NumberOfPartitions = 0;  // "numberOfPartitions"
  std::string AutomountSetting;    // "automountSetting": "true", "false"
  std::string IOState;             // "ioState"; "N/A": the disk has none
};

// The health reading; {false, "", ""} when there is none.
struct HealthType {
  bool supported = false;
  std::string status{};        // "Normal", "Warning", "Urgent", "Critical", "Not Defined"
  std::string lifetimeUsed{};  // "0-10%", ..., "Exceeds its lifetime", "-"

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const HealthType&, const HealthType&) = default;
};

struct Capability {
  std::vector<std::string> automountSettings{};  // ["true", "false"]; [] on the system disk or a disabled one
};

// The REST record. In requests only the automount setting is read.
struct Info {
  std::string name{};
  std::string device{};
  bool systemDisk = false;
  int64_t numberOfPartitions = 0;
  std::string automountSetting{};  // requests: "true", "false" or empty
  HealthType health{};
  Capability capabilities{};

  nlohmann::ordered_json ToJson() const;
  // A request; members matched by name in any case, one of the wrong type fails.
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Error: "failed to get interfaces: %v". A health problem never fails a read.
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  // Error: "failed to get interface %s: %v".
  [[nodiscard]] virtual Result<Info> GetInfoByName(std::string_view name) const = 0;
  // Error: "failed to get interface %s: %v". Reads no health.
  [[nodiscard]] virtual Result<IOState> GetIOStateByName(std::string_view name) const = 0;
  // Sets the automount setting when one is requested and it differs from the current
  // one. A setting outside the disk's options fails with ErrBadRequest ("disk bad
  // request: invalid automount setting %s for %s, valid settings are %v") and runs
  // nothing.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
  // peripheral::SetIOState with the disk's current state.
  [[nodiscard]] virtual Status SetIOStateByName(std::string_view name, const IOState& state) const = 0;
};

}  // namespace orvel::edge::osi::disk
