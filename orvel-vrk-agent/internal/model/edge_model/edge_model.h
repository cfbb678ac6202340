// The records into which the agent decodes the daemon's answers, the envelope decoder
// DecodeData, and the lookup tables for the daemon's and the connection manager's
// status words.
//
// Every answer the agent decodes is an object {"data": T, ...}; only the members listed
// in the records are read (exact key first, then case-insensitively), an absent member
// or null leaves the zero value, and a member of the wrong JSON type or out of its
// field's range fails the whole decoding with an error that names the member:
//
//   Result<CellularsInfoResp> r = DecodeData<CellularsInfoResp>(body);
//   // "json: cannot read an array into field CellularInfo.data.cellular.lte (an object)"
//   if (!r) return Fail(Wrap(r.error(), "failed to decode response: {}", r.error()));
//
// Records are plain values owned by the caller. The lookup tables are made once before
// main and never change, so any thread may read them without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonread.h"

namespace orvel::agent::edge_model {

// Device records.

struct DeviceInfoResp {
  std::string SerialNumber;
  std::string ProductSeries;
  std::string ModelName;
  std::string SecureBoot;
};

struct HostnameResp {
  std::string Hostname;
  bool AutoSync = false;
};

struct ImageInfoResp {
  std::string ImageVersion;
  std::string OptionCode;
  std::string KRTVersion;
  std::string BuildDate;
  std::string BootloaderVersion;
};

struct CPUUsageResp {
  float Percent = 0;
  std::vector<float> PerPercent;
};

struct CPUResp {
  float MaxFrequency = 0;
  float CurrentFrequency = 0;
  int32_t NumbersOfProcessors = 0;
  std::string ModelName;
  CPUUsageResp Usage;
};

struct MemoryUsageResp {
  float Percent = 0;
};

struct MemoryResp {
  int32_t Total = 0;
  int32_t Used = 0;
  int32_t Available = 0;
  int32_t Unused = 0;
  int32_t Buffers = 0;
  int32_t Cached = 0;
  int32_t Free = 0;
  std::string Unit;
  MemoryUsageResp Usage;
};

// No value while the device has no position (which is not the same as 0).
struct GpsInfoResp {
  std::optional<double> Latitude;
  std::optional<double> Longitude;
};

struct Health {
  bool Supported = false;
  std::string Status;
  std::string LifetimeUsed;
};

struct DiskInfoResp {
  std::string Name;
  bool SystemDisk = false;
  edge_model::Health Health;
};
using DisksInfoResp = std::vector<DiskInfoResp>;

struct PartitionUsageResp {
  int64_t Total = 0;
  int64_t Used = 0;
  int64_t Free = 0;
};

struct PartitionResp {
  std::string Name;
  PartitionUsageResp Usage;
};
using PartitionsResp = std::vector<PartitionResp>;

// Network records: the three interface records share their first members and the IP
// block.

struct EthernetIP {
  std::string Method;
  std::string Address;
  std::string Netmask;
  std::string Gateway;
  std::string PrimaryDNS;
  std::string SecondaryDNS;
};
using CellularIP = EthernetIP;
using WiFiIP = EthernetIP;

struct EthernetInfo {
  int32_t LinkSpeed = 0;
  bool LinkDetected = false;
  bool LinkAutoneg = false;
  std::string Duplex;
};

struct EthernetInfoResp {
  std::string Name;
  std::string DeviceName;
  std::string MACAddress;
  std::string ConnectionStatus;
  std::string NetworkType;
  std::string IPMethod;
  std::string Profile;
  EthernetIP IPV4;
  EthernetIP IPV6;
  EthernetInfo Ethernet;
};
using EthernetsInfoResp = std::vector<EthernetInfoResp>;

struct WiFiInfo {
  std::string SSID;
  std::string BSSID;
  std::string Encryption;
  std::string OperationMode;
  std::string Signal;
  std::string FrequencyBand;
  int32_t Channel = 0;
};

struct WifiInfoResp {
  std::string Name;
  std::string DeviceName;
  std::string MACAddress;
  std::string ConnectionStatus;
  std::string NetworkType;
  std::string IPMethod;
  std::string Profile;
  WiFiIP IPV4;
  WiFiIP IPV6;
  WiFiInfo WiFi;
};
using WifisInfoResp = std::vector<WifiInfoResp>;

// Radio measurements are texts: a decimal number, "N/A" when the modem gives no value,
// or empty when the daemon has no source for them.
struct CellularInfoLTE {
  std::string ARFCN;
  std::string ECI;
  std::string ENB;
  std::string PCI;
  std::string RSRP;
  std::string RSRQ;
  std::string RSSI;
  std::string SINR;
};

struct CellularInfoNR {
  std::string ARFCN;
  std::string NCI;
  std::string PCI;
  std::string RSRP;
  std::string RSRQ;
  std::string RSSI;
  std::string SINR;
};

struct CellularInfo {
  std::string SignalStrength;
  std::string ModemState;
  std::string RAT;
  std::string ModemName;
  std::string ModemVersion;
  edge_model::CellularInfoLTE CellularInfoLTE;
  edge_model::CellularInfoNR CellularInfoNR;
  std::string APN;
  std::string CellID;
  std::string TAC;
  std::string LAC;
  int32_t SimSlot = 0;
  std::string OperatorName;
  std::string ICCID;
  std::string IMEI;
  std::string IMSI;
  int32_t UnlockRetries = 0;
};

struct CellularInfoResp {
  std::string Name;
  std::string DeviceName;
  std::string MACAddress;
  std::string ConnectionStatus;
  std::string NetworkType;
  std::string IPMethod;
  std::string Profile;
  CellularIP IPV4;
  CellularIP IPV6;
  CellularInfo Cellular;
};
using CellularsInfoResp = std::vector<CellularInfoResp>;

// Both members empty when the daemon has no default route (null).
struct RouteList {
  std::string Name;
  std::string DeviceType;
};

struct RouteInfoResp {
  RouteList DefaultRoute;
};

// Task and security records.

// "pending", "running", "completed", "failed" or "terminated".
using TaskState = std::string;
inline constexpr std::string_view kTaskStatePending = "pending";
inline constexpr std::string_view kTaskStateRunning = "running";
inline constexpr std::string_view kTaskStateCompleted = "completed";
inline constexpr std::string_view kTaskStateFailed = "failed";
inline constexpr std::string_view kTaskStateTerminated = "terminated";

struct TaskConfig {
  int32_t PendingTTLMinutes = 0;
  int32_t RetentionTTLMinutes = 0;
  int32_t TimeoutMinutes = 0;
};

struct TaskResp {
  std::string ID;
  std::string Name;
  std::string TriggeredBy;
  std::string Description;
  TaskState State;
  std::string CreateTime;
  std::string StartTime;
  std::string EndTime;
  std::string ExpireTime;
  std::map<std::string, std::string> Metadata;  // "log", "error"
  edge_model::TaskConfig TaskConfig;
};

// Also the body of the settings update, which the agent always sends with "none".
struct SecuritySettingsResp {
  std::string FileVerificationMode;
};
nlohmann::ordered_json ToJson(const SecuritySettingsResp& s);

// The "data" member of `envelope` (an object, or null for the zero record) read into
// `out`. One overload per record that an answer carries.
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, DeviceInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, HostnameResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, ImageInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, CPUResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, MemoryResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, GpsInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, DisksInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, PartitionsResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, EthernetsInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, WifisInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, CellularsInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, RouteInfoResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, TaskResp& out);
[[nodiscard]] Status ReadAPIResponse(const nlohmann::json& envelope, SecuritySettingsResp& out);

// The "data" value of an answer already parsed: a fresh T, or the decoder's error.
template <class T>
[[nodiscard]] Result<T> DecodeDataValue(const nlohmann::json& envelope) {
  T out{};
  if (auto st = ReadAPIResponse(envelope, out); !st) return Fail(st.error());
  return out;
}

// The "data" value of a whole answer body. Text that is not one JSON value fails with
// the parser's error.
template <class T>
[[nodiscard]] Result<T> DecodeData(std::string_view jsonBytes) {
  auto doc = ParseJson(jsonBytes);
  if (!doc) return Fail(doc.error());
  return DecodeDataValue<T>(*doc);
}

// Connection manager state number (as sent on the bus) to "connected" or
// "disconnected"; a number that is not a key has no entry.
extern const std::map<int32_t, std::string_view> ConnectionStateMap;
// The daemon's lower-case connection status word to "connected" or "disconnected";
// matched exactly, case included.
extern const std::map<std::string, std::string_view, std::less<>> ConnectionStatusMap;

}  // namespace orvel::agent::edge_model
