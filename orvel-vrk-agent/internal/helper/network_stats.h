// Traffic counters and the WAN interface list for the agent's collectors: the connection
// manager's accumulated data-usage totals of an interface (read by running
// "/sbin/ov-connect-mgmt datausage <name>"), one reading of the kernel's byte and packet
// counters of an operating-system interface (from "/sys/class/net/<if>/statistics"), and
// the interfaces the daemon marks as WAN.
//
//   auto acc = helper::readZRBDatausage("Cellular1");   // {Name, TxBytes, RxBytes}
//   if (!acc) log.Error("failed to get network acc stats for interface {}: {}", name, acc.error());
//   auto now = helper::GetNetworkStats("wwan0");         // counters and the time of the reading
//   auto wan = helper::GetWANInterfaces();               // Ethernet, then cellular, then Wi-Fi
//
// The utility and the kernel files are found below ORVEL_ROOT, like every fixed path.
// Every function may be called from any thread at once; none keeps state between calls.
// readZRBDatausage blocks its caller until the utility ends or its time limit passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"

namespace orvel::agent::helper {

// The connection-manager utility, as the device knows it.
inline constexpr char kConnectMgmtProgram[] = "/sbin/ov-connect-mgmt";

// The accumulated totals of one connection-manager interface.
struct NetworkUsageAccStats {
  std::string Name{};  // connection-manager interface name
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
};

// One reading of the kernel counters of one operating-system interface.
struct NetworkUsageStats {
  std::string InterfaceName{};
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
  uint64_t TxPackets = 0;
  uint64_t RxPackets = 0;
  std::chrono::system_clock::time_point Timestamp{};  // taken just before the counters are read
};

struct WANInterface {
  std::string Name{};         // connection-manager interface name
  std::string DeviceName{};   // operating-system interface name
  std::string NetworkType{};  // always "wan"
};

// How readZRBDatausage runs the utility. A test points `program` at a stand-in.
struct DatausageOptions {
  std::string program{};  // empty: kConnectMgmtProgram below ORVEL_ROOT
  // The utility is killed when it runs longer, and the read fails: a hung connection
  // manager must not hold a collector for ever.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

// Runs "<program> datausage <name>" and reads the received and transmitted totals from
// its standard output: the last line containing "rx" sets the received total, the last
// containing "tx" the transmitted one, each from the line's second blank-separated field
// (not a number or negative: 0; above the signed 64-bit range: 9223372036854775807).
// Failure to start or a non-zero exit: "failed to read datausage for %s: %w".
[[nodiscard]] Result<NetworkUsageAccStats> readZRBDatausage(std::string_view name, const DatausageOptions& opts = {});

// The interface's kernel counters, time-stamped. Errors: "failed to get interface %s:
// %w" when there is no such interface, "failed to read stats for interface %s: %w".
[[nodiscard]] Result<NetworkUsageStats> GetNetworkStats(std::string_view ifaceName);

// Reads rx_bytes, rx_packets, tx_bytes and tx_packets of the interface, in this order,
// into `stats`; the first file that cannot be read fails with "failed to read <file> for
// %s: %w" and nothing further is read.
[[nodiscard]] Status readProcNetDevStats(std::string_view ifaceName, NetworkUsageStats& stats);

// The four counter texts (white space around them ignored) as unsigned 64-bit decimal
// numbers; the first that fails gives "failed to parse <counter>: %w" and leaves `stats`
// unchanged. Only when all four read are they set.
[[nodiscard]] Status parseSysfsStats(std::string_view rxBytes, std::string_view rxPackets, std::string_view txBytes,
                                     std::string_view txPackets, NetworkUsageStats& stats);

// Where GetWANInterfaces reads the daemon's three interface lists; an empty member reads
// the daemon itself. A collector that reads its lists through readers of its own (a test's
// stand-ins) hands them on here.
struct InterfaceListReaders {
  std::function<Result<edge_model::EthernetsInfoResp>()> ethernets{};
  std::function<Result<edge_model::CellularsInfoResp>()> cellulars{};
  std::function<Result<edge_model::WifisInfoResp>()> wifis{};
};

// The daemon's Ethernet, cellular and Wi-Fi interfaces whose "networkType" is exactly
// "wan", in that order and each list in the daemon's order. The lists are read in that
// order and the first error is returned unchanged (the later lists then not read).
[[nodiscard]] Result<std::vector<WANInterface>> GetWANInterfaces(const InterfaceListReaders& read = {});

}  // namespace orvel::agent::helper
