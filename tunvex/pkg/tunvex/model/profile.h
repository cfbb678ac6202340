// The records the two ends of a tunnel exchange: the device profile that device mode
// publishes as its state, the client state that client mode publishes, and the readers
// of both on the other side.
//
//   std::string connected = model::GetDeviceStatePayload(true, conf.profile);
//   bool online = model::IsDeviceOnline(msg.Content);          // client and check mode
//   std::optional<bool> login = model::ClientStateOnline(msg.Content);  // device mode
//
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::tunvex::model {

// Largest data message when the configuration gives 0 or less.
inline constexpr int32_t kDefaultMaxPacketSize = 32768;

// The state words of a device state.
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnect = "disconnect";

struct Service {
  std::string name;
  std::string source;
};

struct ChildDevice {
  std::string name;
  std::string status;
  std::string model;
  bool virtual_ = false;  // "virtual"
  std::optional<std::vector<Service>> services;  // nullopt: written as null
};

// What every mode needs to name its topics.
struct CommonProfile {
  std::string group;
  std::string device;
  std::string token;
  int32_t maxPacketSize = 0;  // 0 or less: kDefaultMaxPacketSize where it is used
};

struct DeviceProfile : CommonProfile {
  std::string status;
  std::string model;
  std::optional<std::vector<Service>> services;          // nullopt: written as null
  std::optional<std::vector<ChildDevice>> childDevices;  // nullopt: written as null
};

// The client's state message.
struct ClientBase {
  std::string id;
  bool online = false;
  int32_t maxPacketSize = 0;
};

// `maxPacketSize` with its replacement for 0 or less.
int32_t EffectiveMaxPacketSize(int32_t configured);

// The device state: `profile` with its own status and every child's replaced by
// "connected" or "disconnect", as JSON with every member written.
std::string GetDeviceStatePayload(bool connected, const DeviceProfile& profile);
std::string GetClientStatePayload(const ClientBase& client);

// Whether a device state says "connected" (exactly, case included). A payload that is
// not JSON counts as offline; members of a wrong type are passed over.
bool IsDeviceOnline(std::string_view payload);

// The member "online" of a client state: nullopt when absent (or when the payload is
// not a JSON object); true for a JSON true, a non-zero number, or a text that reads as
// true ("1", "t", "T", "TRUE", "true", "True"); false for anything else.
std::optional<bool> ClientStateOnline(std::string_view payload);

}  // namespace orvel::tunvex::model
