/*
 * Turns what the daemon, the kernel and the connection manager report into metric rows and
 * registers them through helper::SetReportedMetrics. The file-local helpers append or return
 * blocks of rows; PropertiesManager's operations read their sources first and then put the blocks
 * together. A failed device read or interface list ends the operation before its first
 * registration, while route, WAN and counter failures are logged and leave an empty list or zero.
 * SetNetworkProperties also hands back the lists it read, so the change it makes to an Ethernet
 * status reaches the caller as well as the rows.
 */
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"

#include <utility>
#include <vector>

#include "common/jsonwrite.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/helper/convert.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/helper/network_stats.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"
#include "orvel-vrk-agent/internal/model/vrk_model/vrk_model.h"
#include "orvel-vrk-agent/internal/shared/shared.h"

namespace orvel::agent::metrics::properties {
namespace {

using sdk::remoteagent::ReportedMetric;
using Rows = std::vector<ReportedMetric>;

// The label is set separately from the value, so nothing here ties the two together: kFloat stands
// beside both float and double values below.
constexpr char kString[] = "string";
constexpr char kBoolean[] = "boolean";
constexpr char kFloat[] = "float";
constexpr char kInt32[] = "int32";
constexpr char kUint64[] = "uint64";
constexpr std::string_view kNA = helper::kNotAvailable;

// Copies the value into the row, so callers may pass a view of a temporary, such as the result of
// BuildStringArray or std::to_string.
ReportedMetric Text(std::string name, std::string_view value) {
  return {.Name = std::move(name), .Type = kString, .Value = std::string(value)};
}

// A status outside the map gives an empty view, so the row is still registered, with an empty
// text, and the number of rows per interface does not change. "disabled" and "connecting" both
// come out as "disconnected".
std::string_view StatusWord(std::string_view status) {
  auto it = edge_model::ConnectionStatusMap.find(status);
  return it == edge_model::ConnectionStatusMap.end() ? std::string_view() : it->second;
}

// A strength outside the map counts as 0, while "Good" gives 3. This 0 is distinct from the -1
// that FirstCellularRows uses for a technology that is not in use.
int SignalLevel(std::string_view strength) {
  auto it = vrk_model::SiganlStrengthMap.find(strength);
  return it == vrk_model::SiganlStrengthMap.end() ? 0 : it->second;
}

// The eight address rows of an interface: ip, subnet mask, gateway and DNS list, IPv4
// then IPv6.
void AppendIPRows(Rows& rows, const std::string& name, const edge_model::EthernetIP& v4,
                  const edge_model::EthernetIP& v6) {
  // The pointers refer to the caller's records, so nothing is copied. The family text is the start
  // of the leaf: "ipv4/" and "ip" for LAN1 give "network/interfaces/LAN1/ipv4/ip".
  for (auto [family, ip] : {std::pair<std::string_view, const edge_model::EthernetIP*>{"ipv4/", &v4}, {"ipv6/", &v6}}) {
    std::string prefix(family);
    rows.push_back(Text(InterfaceKey(name, prefix + "ip"), ip->Address));
    rows.push_back(Text(InterfaceKey(name, prefix + "subnetMask"), ip->Netmask));
    rows.push_back(Text(InterfaceKey(name, prefix + "gateway"), ip->Gateway));
    rows.push_back(Text(InterfaceKey(name, prefix + "dns"), BuildStringArray({ip->PrimaryDNS, ip->SecondaryDNS})));
  }
}

// What the two counter sources gave for one interface; zero where a read failed.
struct Counters {
  // The empty braces value-initialise both structs, which is what makes the zero hold when the
  // counters lambda skips an assignment.
  helper::NetworkUsageStats kernel{};
  helper::NetworkUsageAccStats acc{};
};

// The six traffic rows: the placeholders, the kernel byte counters, the accumulated totals.
void AppendTrafficRows(Rows& rows, const std::string& name, const Counters& c) {
  rows.push_back({.Name = TrafficUsageKey(name, "tx"), .Type = kUint64, .Value = int32_t{0}});
  rows.push_back({.Name = TrafficUsageKey(name, "rx"), .Type = kUint64, .Value = int32_t{0}});
  rows.push_back({.Name = TrafficUsageDebugKey(name, "tx"), .Type = kUint64, .Value = c.kernel.TxBytes});
  rows.push_back({.Name = TrafficUsageDebugKey(name, "rx"), .Type = kUint64, .Value = c.kernel.RxBytes});
  rows.push_back({.Name = TrafficUsageGroupKey(name, "tx"), .Type = kUint64, .Value = c.acc.TxBytes});
  rows.push_back({.Name = TrafficUsageGroupKey(name, "rx"), .Type = kUint64, .Value = c.acc.RxBytes});
}

// The six radio-cell texts of a cellular interface, by radio access technology.
void AppendRatRows(Rows& rows, const edge_model::CellularInfoResp& c) {
  const auto& lte = c.Cellular.CellularInfoLTE;
  const auto& nr = c.Cellular.CellularInfoNR;
  const std::string& rat = c.Cellular.RAT;
  // The comparison is exact and case-sensitive. "LTE" fills the lte texts, "5G" the nr texts and
  // "5G(NSA)" both; any other text, "lte" included, leaves all six at "N/A".
  const bool has_lte = rat == "LTE" || rat == "5G(NSA)";
  const bool has_nr = rat == "5G(NSA)" || rat == "5G";
  const std::string na(kNA);
  // The cell identity arrives in hexadecimal and is reported in decimal, "1F" as "31"; PCI and
  // ARFCN go out as received. The technology decides, not the field: an ECI that is present while
  // the RAT is "5G" is still reported as "N/A".
  rows.push_back(Text(InterfaceKey(c.Name, "lte/eci"), has_lte ? helper::HexToDecimalString(lte.ECI) : na));
  rows.push_back(Text(InterfaceKey(c.Name, "lte/enbpci"), has_lte ? lte.PCI : na));
  rows.push_back(Text(InterfaceKey(c.Name, "lte/earfcn"), has_lte ? lte.ARFCN : na));
  rows.push_back(Text(InterfaceKey(c.Name, "nr/nci"), has_nr ? helper::HexToDecimalString(nr.NCI) : na));
  rows.push_back(Text(InterfaceKey(c.Name, "nr/gnbpci"), has_nr ? nr.PCI : na));
  rows.push_back(Text(InterfaceKey(c.Name, "nr/nrarfcn"), has_nr ? nr.ARFCN : na));
}

// The 19 rows of the first cellular interface.
Rows FirstCellularRows(const edge_model::CellularInfoResp& c) {
  const auto& lte = c.Cellular.CellularInfoLTE;
  const auto& nr = c.Cellular.CellularInfoNR;
  const std::string& rat = c.Cellular.RAT;
  // NSA has to be told apart from the other two because it counts as LTE and NR for the cell
  // identifiers, but as NR alone for the level and the signal figures.
  const bool is_lte = rat == "LTE";
  const bool is_nsa = rat == "5G(NSA)";
  const bool is_sa = rat == "5G";
  const bool has_lte = is_lte || is_nsa;
  const bool has_nr = is_nsa || is_sa;
  const int32_t level = SignalLevel(c.Cellular.SignalStrength);

  // All three stay at -1 when the RAT is not a known one. Under a known RAT, NAToFloat turns "N/A"
  // into 0, so 0 and -1 tell different cases apart.
  float rsrp = -1, rsrq = -1, sinr = -1;
  if (is_lte) {
    rsrp = helper::NAToFloat(lte.RSRP), rsrq = helper::NAToFloat(lte.RSRQ), sinr = helper::NAToFloat(lte.SINR);
  } else if (has_nr) {
    // "5G(NSA)" lands here too, so with both radios in use the NR figures are the ones reported.
    rsrp = helper::NAToFloat(nr.RSRP), rsrq = helper::NAToFloat(nr.RSRQ), sinr = helper::NAToFloat(nr.SINR);
  }
  auto debug = [](std::string_view leaf, int32_t v) {
    return ReportedMetric{.Name = CellularPerformanceDebugKey(leaf), .Type = kInt32, .Value = v};
  };
  // The first eight debug rows depend on the RAT and give -1 for a technology not in use; the six
  // rsrp, rsrq and sinr debug rows are filled whatever the RAT is. For "LTE" with strength "Good",
  // ECI "1F" and SINR "N/A", lte/signalLevel is 3, nr/signalLevel is -1, lte/eci is 31 and
  // lte/sinr is -1, while kCellular1Sinr is 0.
  return {
      {.Name = kCellular1SignalLevel, .Type = kFloat, .Value = static_cast<float>(level)},
      {.Name = kCellular1Rsrp, .Type = kFloat, .Value = rsrp},
      {.Name = kCellular1Rsrq, .Type = kFloat, .Value = rsrq},
      {.Name = kCellular1Sinr, .Type = kFloat, .Value = sinr},
      debug("lte/signalLevel", is_lte ? level : -1),
      debug("lte/eci", has_lte ? helper::HexToInt(lte.ECI) : -1),
      debug("lte/enbpci", has_lte ? helper::NAToIntWithNegative(lte.PCI) : -1),
      debug("lte/earfcn", has_lte ? helper::NAToIntWithNegative(lte.ARFCN) : -1),
      debug("nr/signalLevel", has_nr ? level : -1),
      debug("nr/nci", has_nr ? helper::HexToInt(nr.NCI) : -1),
      debug("nr/gnbpci", has_nr ? helper::NAToIntWithNegative(nr.PCI) : -1),
      debug("nr/nrarfcn", has_nr ? helper::NAToIntWithNegative(nr.ARFCN) : -1),
      debug("lte/rsrp", helper::NAToIntWithNegative(lte.RSRP)),
      debug("lte/rsrq", helper::NAToIntWithNegative(lte.RSRQ)),
      debug("lte/sinr", helper::NAToIntWithNegative(lte.SINR)),
      debug("nr/rsrp", helper::NAToIntWithNegative(nr.RSRP)),
      debug("nr/rsrq", helper::NAToIntWithNegative(nr.RSRQ)),
      debug("nr/sinr", helper::NAToIntWithNegative(nr.SINR)),
      {.Name = kAvgCellularSignalStrength, .Type = kFloat, .Value = -1.0},
  };
}

}  // namespace

// Empty items are filtered out before encoding; duplicates stay.
std::string BuildStringArray(const std::vector<std::string>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& item : items) {
    if (!item.empty()) array.push_back(item);
  }
  if (array.empty()) return "[]";
  return JsonMarshal(array);
}

// The agent is held by reference and must outlive the manager. A null config is accepted, since it
// is stored and no operation reads it.
PropertiesManager::PropertiesManager(sdk::remoteagent::RemoteAgent& agent, std::shared_ptr<const config::Config> config)
    : agent_(agent), config_(std::move(config)) {}

// Keep every read ahead of the SetReportedMetrics call: with one placed after it, a failure would
// return an error with part of the set already registered.
Status PropertiesManager::SetDeviceProperties() {
  auto device = api::GetDeviceInfo();
  if (!device) return Fail(device.error());
  auto hostname = api::GetHostname();
  if (!hostname) return Fail(hostname.error());
  auto image = api::GetImageInfo();
  if (!image) return Fail(image.error());
  auto cpu = api::GetCPUInfo();
  if (!cpu) return Fail(cpu.error());
  auto memory = api::GetMemoryInfo();
  if (!memory) return Fail(memory.error());
  auto disks = api::GetDisksInfo();
  if (!disks) return Fail(disks.error());
  auto partitions = api::GetPartitions();
  if (!partitions) return Fail(partitions.error());

  // The system disk's partitions are named after it; without a system disk every
  // partition counts.
  std::string_view disk;
  // The first disk flagged as system disk wins, even when more are flagged. The name is kept as a
  // view into *disks, so that result must stay alive until the partitions are summed.
  for (const auto& d : *disks) {
    if (d.SystemDisk) {
      disk = d.Name;
      break;
    }
  }
  double total = 0, used = 0, free = 0;
  for (const auto& p : *partitions) {
    // Every name starts with an empty prefix, which is how all partitions count when no disk is
    // flagged. With "mmcblk0", the partition "mmcblk0p1" is summed and "sda1" is skipped.
    if (!p.Name.starts_with(disk)) continue;
    total += static_cast<double>(p.Usage.Total);
    used += static_cast<double>(p.Usage.Used);
    free += static_cast<double>(p.Usage.Free);
  }
  // Taken from the sums, so larger partitions weigh more: 250 of 1000 and 750 of 3000 give 1000 *
  // 100 / 4000 = 25. The test on total avoids a division by zero, which would put infinity or NaN
  // into the row.
  const double percent = total > 0 ? used * 100 / total : 0;

  helper::SetReportedMetrics(agent_, {
                                         Text(kModelName, device->ModelName),
                                         Text(kSerialNumber, device->SerialNumber),
                                         Text(kHostName, hostname->Hostname),
                                         Text(kFirmwareVersion, image->ImageVersion),
                                         Text(kBiosVersion, image->BootloaderVersion),
                                         Text(kCPU, cpu->ModelName),
                                         Text(kVRKAgentVersion, shared::VRKAgentVersion),
                                         {.Name = kCPUUsage, .Type = kFloat, .Value = cpu->Usage.Percent},
                                         {.Name = kMemoryUsage, .Type = kFloat, .Value = memory->Usage.Percent},
                                         {.Name = kSystemDiskUsed, .Type = kFloat, .Value = used},
                                         {.Name = kSystemDiskFree, .Type = kFloat, .Value = free},
                                         {.Name = kSystemDiskPercent, .Type = kFloat, .Value = percent},
                                     });
  return {};
}

// No row may be registered before the third list is in, since an early return cannot take rows
// back. After that point no step returns an error, so the caller gets the lists even when the
// route, WAN or counter reads failed.
Result<NetworkData> PropertiesManager::SetNetworkProperties() {
  NetworkData data;
  {
    auto ethernets = api::GetEthernetInfoResp();
    if (!ethernets) return Fail(ethernets.error());
    auto cellulars = api::GetCellularInfoResp();
    if (!cellulars) return Fail(cellulars.error());
    auto wifis = api::GetWifiInfoResp();
    if (!wifis) return Fail(wifis.error());
    // The lists are moved, not copied, and the block ends here so that the emptied results cannot
    // be used further down.
    data = {std::move(*ethernets), std::move(*cellulars), std::move(*wifis)};
  }
  // Stays empty both when the read fails and when the answer holds no route name; either way the
  // route row becomes "[]".
  std::string default_route;
  if (auto route = api::GetRouteInfoResp(); route) {
    default_route = route->DefaultRoute.Name;
  } else {
    log_.Error("failed to get routes: {}", route.error());
  }

  // Both counter sources of one interface; a failed read is logged and counts 0.
  auto counters = [&](const std::string& name, const std::string& device, std::string_view acc_prefix) {
    // The kernel knows an interface by its device name and the connection manager by its own name:
    // for LAN1 on eth0, the first read asks for "eth0" and the second for "LAN1". The reads are
    // independent, so when one fails the figures of the other are kept.
    Counters c;
    if (auto k = helper::GetNetworkStats(device); k) {
      c.kernel = std::move(*k);
    } else {
      log_.Error("failed to get network stats for interface {}: {}", device, k.error());
    }
    if (auto a = helper::readZRBDatausage(name); a) {
      c.acc = std::move(*a);
    } else {
      log_.Error("{}failed to get network acc stats for interface {}: {}", acc_prefix, name, a.error());
    }
    return c;
  };

  // The loop variable is not const, unlike in the two loops below, because the status change is
  // written into data and so into the returned lists.
  for (auto& e : data.Ethernets) {
    Counters c = counters(e.Name, e.DeviceName, "");
    // A port switched off in the connection manager still carries traffic when its link
    // is up: it is reported, and seen by every collector, as connected.
    if (e.ConnectionStatus == "disabled" && e.Ethernet.LinkDetected) e.ConnectionStatus = "connected";
    // Must come after the status change, since StatusWord turns "disabled" into "disconnected".
    Rows rows = {
        Text(InterfaceKey(e.Name, "status"), StatusWord(e.ConnectionStatus)),
        {.Name = InterfaceKey(e.Name, "enabled"), .Type = kBoolean, .Value = true},
        Text(InterfaceKey(e.Name, "mac"), e.MACAddress),
        Text(InterfaceKey(e.Name, "interfaceName"), e.DeviceName),
    };
    AppendIPRows(rows, e.Name, e.IPV4, e.IPV6);
    rows.push_back(Text(InterfaceKey(e.Name, "type"), "ethernet"));
    AppendTrafficRows(rows, e.Name, c);
    helper::SetReportedMetrics(agent_, rows);
  }

  for (const auto& cell : data.Cellulars) {
    Counters c = counters(cell.Name, cell.DeviceName, "\t");
    const auto& info = cell.Cellular;
    // For cellular and Wi-Fi the interfaceName row holds the connection manager's name, while the
    // Ethernet row holds the device name. DeviceName serves here only to find the kernel counters.
    Rows rows = {
        Text(InterfaceKey(cell.Name, "status"), StatusWord(cell.ConnectionStatus)),
        {.Name = InterfaceKey(cell.Name, "enabled"), .Type = kBoolean, .Value = true},
        Text(InterfaceKey(cell.Name, "interfaceName"), cell.Name),
    };
    AppendIPRows(rows, cell.Name, cell.IPV4, cell.IPV6);
    // The slot and the retry count go out as text like their neighbours, so a reader that wants a
    // number has to parse it.
    rows.push_back(Text(InterfaceKey(cell.Name, "slot"), std::to_string(info.SimSlot)));
    rows.push_back(Text(InterfaceKey(cell.Name, "rat"), info.RAT));
    rows.push_back(Text(InterfaceKey(cell.Name, "imei"), info.IMEI));
    rows.push_back(Text(InterfaceKey(cell.Name, "imsi"), info.IMSI));
    rows.push_back(Text(InterfaceKey(cell.Name, "carrier"), info.OperatorName));
    rows.push_back(Text(InterfaceKey(cell.Name, "apn"), info.APN));
    rows.push_back(Text(InterfaceKey(cell.Name, "lac"), info.LAC));
    rows.push_back(Text(InterfaceKey(cell.Name, "tac"), info.TAC));
    rows.push_back(Text(InterfaceKey(cell.Name, "pinRetryRemain"), std::to_string(info.UnlockRetries)));
    rows.push_back(Text(InterfaceKey(cell.Name, "type"), "cellular"));
    AppendTrafficRows(rows, cell.Name, c);
    AppendRatRows(rows, cell);
    helper::SetReportedMetrics(agent_, rows);
  }
  // front() on an empty list is undefined behaviour, so the check comes first. Without a cellular
  // interface these rows are left out altogether, not registered with -1. With several, the
  // daemon's list order decides which one is used.
  if (!data.Cellulars.empty()) helper::SetReportedMetrics(agent_, FirstCellularRows(data.Cellulars.front()));

  for (const auto& w : data.Wifis) {
    Counters c = counters(w.Name, w.DeviceName, "");
    // Three leading rows, eight address rows, six Wi-Fi rows and six traffic rows make 23 for each
    // interface.
    Rows rows = {
        Text(InterfaceKey(w.Name, "status"), StatusWord(w.ConnectionStatus)),
        {.Name = InterfaceKey(w.Name, "enabled"), .Type = kBoolean, .Value = true},
        Text(InterfaceKey(w.Name, "interfaceName"), w.Name),
    };
    AppendIPRows(rows, w.Name, w.IPV4, w.IPV6);
    rows.push_back(Text(InterfaceKey(w.Name, "ssid"), w.WiFi.SSID));
    rows.push_back(Text(InterfaceKey(w.Name, "operationMode"), w.WiFi.OperationMode));
    rows.push_back(Text(InterfaceKey(w.Name, "secureMode"), w.WiFi.Encryption));
    rows.push_back(Text(InterfaceKey(w.Name, "frequency"), w.WiFi.FrequencyBand));
    rows.push_back(Text(InterfaceKey(w.Name, "channel"), std::to_string(w.WiFi.Channel)));
    rows.push_back(Text(InterfaceKey(w.Name, "type"), "wifi"));
    AppendTrafficRows(rows, w.Name, c);
    helper::SetReportedMetrics(agent_, rows);
  }

  std::vector<std::string> wan_names;
  // This look-up takes nothing from data, so it does not see the changed Ethernet status. On
  // failure wan_names stays empty and is reported as "[]".
  if (auto wan = helper::GetWANInterfaces(); wan) {
    for (const auto& w : *wan) wan_names.push_back(w.Name);
  } else {
    log_.Error("failed to get wan interfaces: {}", wan.error());
  }
  // Holds at most one name; it is a list so that the route row has the same encoding as the WAN
  // row.
  std::vector<std::string> route;
  if (!default_route.empty()) route.push_back(default_route);
  // Registered even when there is no interface at all, so these two names are present after each
  // successful call.
  helper::SetReportedMetrics(agent_,
                             {Text(kWanInterface, BuildStringArray(wan_names)), Text(kRoute, BuildStringArray(route))});
  return data;
}

Status PropertiesManager::SetGpsProperties() {
  // Nothing is read here: kNoFix fills both coordinates as a placeholder.
  helper::SetReportedMetrics(agent_, {
                                         Text(kLocationSource, "gps"),
                                         {.Name = kLocationLat, .Type = kFloat, .Value = kNoFix},
                                         {.Name = kLocationLng, .Type = kFloat, .Value = kNoFix},
                                     });
  return {};
}

Status PropertiesManager::SetEvent() {
  // The row reserves the name with an empty text as its first value.
  helper::SetReportedMetrics(agent_, {Text(kEvents, "")});
  return {};
}

}  // namespace orvel::agent::metrics::properties
