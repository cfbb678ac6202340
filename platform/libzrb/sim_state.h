// The simulated connection manager behind libzrb: one JSON state file below ORVEL_ROOT,
// shared by every process that loads the library, a call log and per-function fault
// injection.
//
// Files (all below RootPath("/platform/libzrb")):
//   state.json  the device and the manager's configurations; created from the fixture
//               (DefaultState) on first use; tests replace it to set up a device
//   state.lock  flock()ed around every call, so concurrent runs see one manager
//   calls.log   one JSON line per call: {"fn": ..., "args": [...], "result": ...}
//
// A call runs as one transaction:
//
//   int rc = Transact("zrb_control_stop", {}, [](Call& c) {
//     c.state["manager"]["state"] = "Stopped";
//     c.changed = true;
//     return kOk;
//   });
//
// State layout (members left out take defaults; texts may be {"hex": "ff41"} for bytes
// that are not UTF-8, and a text as long as its record field fills it without a NUL):
//   manager        {"state": "Running" | "Stopped"}
//   interfaces     list in library order: interfaceName, deviceName, deviceType, optional
//                  networkType (else from the applied configuration), properties
//                  (DeviceType override, others), info, status, ethernet, wifi,
//                  accessPoints, modem (with sim, gps, upgrade and diagnosis scripts),
//                  usage.samples; members named as the record fields of zrb.h
//   config         factory, applied, dynamic: {conf: {group: {key: text}}}; the saved
//                  configuration is the INI files on disk (sim_config.h), written from
//                  factory when the state is created
//   events         {"nextSeq": n, "list": [{seq, interface, property, value}]}
//   errorMessages  {"<code>": text}: replaces a code's message
//
// Fault injection: state["faults"][fn] = {"code": N} makes fn return N without acting;
// "times" limits how many calls it hits, "delayMs" delays the answer, and a fault with
// code 0 lets the call run but hands the body the fault (list calls read "count").
//
// Thread safety: Transact serialises calls within the process (a mutex) and between
// processes (the lock file); bodies run under both and must not call Transact.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::zrbsim {

// Error codes of the library; their texts are ErrorText's.
enum Code : int {
  kOk = 0,
  kFailed = 1,
  kNoSuchInterface = 2,
  kInvalidArgument = 3,
  kNotSupported = 4,
  kNoSuchConfiguration = 5,
  kNoSuchGroup = 6,
  kProfileExists = 7,
  kNoSuchProfile = 8,
  kNoSuchProperty = 9,
  kWrongPin = 10,
  kWrongPuk = 11,
  kSimNotLocked = 12,
  kBusy = 13,
  kNoOperation = 14,
  kInvalidDate = 15,
  kNoSuchFile = 16,
  kStateUnreadable = 17,
  kSimPukLocked = 18,
  kNoSim = 19,
  kConfigFileUnreadable = 20,
  kConfigFileUnwritable = 21,
};

// The fixed message of a code. The messages never include a value that a caller passed,
// so an error line cannot echo a password or a path back.
const char* ErrorText(int code);

struct Call {
  nlohmann::json& state;
  // Set by the body when it changed the state, which is then written back.
  bool changed = false;
  // The fault entry of this function when one with code 0 is armed, else nullptr.
  const nlohmann::json* fault = nullptr;
};

// Whether ORVEL_ROOT names a device root (not unset, empty or "/"). Without one the
// manager refuses every call with kStateUnreadable and touches no file: it keeps state,
// and the machine's own "/platform" is no place for it.
bool HasDeviceRoot();
// The message of kStateUnreadable when there is no device root.
inline constexpr char kNoDeviceRootText[] =
    "Connection manager state is unavailable: ORVEL_ROOT names no device root (the simulated connection "
    "manager keeps its state below it)";

// Runs `body` on the locked state and logs the call with `args` and the result. A state
// that cannot be read or written, or no device root, gives kStateUnreadable.
int Transact(std::string_view fn, nlohmann::json args, const std::function<int(Call&)>& body);

// Reads the state under the lock without logging (the listener's poll, message lookup).
// Returns false when the state cannot be read; a manager never used is not created.
bool Peek(const std::function<void(const nlohmann::json&)>& read);
// The same for the manager below `root` (RootDir() form), for threads that must not
// follow later changes of the environment.
bool PeekAt(const std::string& root, const std::function<void(const nlohmann::json&)>& read);

// The fixture device: two Ethernet ports (LAN1, LAN2), a Wi-Fi interface (WiFi1) and a
// modem (Cellular1), with the manager's configurations.
nlohmann::json DefaultState();

// A text field's bytes: a JSON string, or {"hex": "ff41"} for bytes that are not UTF-8.
std::string Bytes(const nlohmann::json& v);

// Whether a configuration key or argument holds a secret that the log must not show.
bool IsSecretKey(std::string_view key);

}  // namespace orvel::zrbsim
