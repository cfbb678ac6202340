/*
 * Reads traffic totals for network interfaces and lists the interfaces marked as WAN.
 * GetNetworkStats checks that the interface exists, then has its sysfs counter files read and
 * parsed strictly: one bad counter fails the call. readZRBDatausage instead runs an external
 * program and reads its lines leniently, turning an unreadable number into 0. GetWANInterfaces
 * filters three interface lists into one. Failures return as errors that name the interface or
 * counter, except that list errors pass through unchanged.
 */
#include "orvel-vrk-agent/internal/helper/network_stats.h"

#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/process.h"
#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/shared/shared.h"

namespace orvel::agent::helper {
namespace {

constexpr std::string_view kWan = "wan";

// The value of a data-usage line: its second field when cut at every single blank.
// Returns false for a line with fewer than two fields.
bool DatausageValue(std::string_view line, uint64_t& out) {
  // Cutting at single blanks means "rx 1500 B" yields "1500", while two blanks in a row make the
  // second field empty, which counts as 0.
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  std::string_view field = rest.substr(0, rest.find(' '));
  // from_chars takes no "+", so it is removed here. The digit check below then turns "+-5" into 0.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  // A negative count is no count; a count too large for a signed 64-bit number is held
  // at the largest one.
  if (field.empty() || !IsAsciiDigit(field.front())) {
    out = 0;
    return true;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // This test comes before the range test: from_chars consumes all the digits even when the number
  // is too large, so "12kB" gives 0 and a pure run of twenty nines reaches the largest value.
  if (end != field.data() + field.size()) {
    out = 0;
  } else if (ec == std::errc::result_out_of_range) {
    out = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  } else {
    out = ec == std::errc() ? static_cast<uint64_t>(v) : 0;
  }
  return true;
}

// An operating-system interface name that can name a directory entry of
// "/sys/class/net": not empty, no "/", not "." or "..".
bool PlausibleInterfaceName(std::string_view name) {
  // Keeps a name such as "../x" from leading out of the directory. A NUL is refused because it
  // would end the path early when handed to the system.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<uint64_t> ParseCounter(std::string_view text) {
  // Trims the line end that sysfs puts after a counter.
  std::string_view s = TrimSpace(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The range error is let through here so that it gets its own message: "12x" and "-1" are
  // invalid syntax, while 18446744073709551616, one above the 64-bit maximum, is out of range.
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(Errorf("strconv.ParseUint: parsing {}: invalid syntax", Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.ParseUint: parsing {}: value out of range", Quote(s)));
  }
  return v;
}

template <class Records>
void AppendWan(const Records& records, std::vector<WANInterface>& out) {
  for (const auto& r : records) {
    // Records of other network types are skipped; the order within a list is kept.
    if (r.NetworkType == kWan) out.push_back({r.Name, r.DeviceName, r.NetworkType});
  }
}

}  // namespace

Result<NetworkUsageAccStats> readZRBDatausage(std::string_view name, const DatausageOptions& opts) {
  // Start, time limit and exit failures all pass through here and get the same prefix with the
  // interface name.
  auto fail = [&](const Error& cause) { return Fail(Wrap(cause, "failed to read datausage for {}: {}", name, cause)); };
  Process::Options popts{
      .argv = {opts.program.empty() ? RootPath(kConnectMgmtProgram) : opts.program, "datausage", std::string(name)},
      .output = Process::Output::kSeparate};
  Result<Process> p = Process::Start(popts);
  if (!p) return fail(p.error());
  // At the deadline the whole process group is killed, so children started by the program end with
  // it.
  Process::Exit exit =
      p->Wait({.deadline = Process::Clock::now() + opts.time_limit, .on_deadline = Process::KillTarget::kGroup});
  // The output is parsed only after a successful exit, so totals from a run that was cut short are
  // not returned.
  if (Status st = exit.Err(); !st) return fail(st.error());

  NetworkUsageAccStats stats{.Name = std::string(name)};
  std::string_view out = p->out();
  while (true) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    uint64_t value = 0;
    // "rx" may stand anywhere in the line, and a later matching line replaces an earlier value. A
    // line without a second field leaves the total as it was.
    if (line.find("rx") != std::string_view::npos && DatausageValue(line, value)) stats.RxBytes = value;
    if (line.find("tx") != std::string_view::npos && DatausageValue(line, value)) stats.TxBytes = value;
    // This test comes after the line is handled, so a last line without a line end still counts.
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return stats;
}

Result<NetworkUsageStats> GetNetworkStats(std::string_view ifaceName) {
  std::error_code ec;
  // The name is checked before it goes into a path. The error code overload does not throw, and a
  // failed lookup counts as no such interface.
  if (!PlausibleInterfaceName(ifaceName) ||
      !std::filesystem::is_directory(RootPath(fmt::format("/sys/class/net/{}", ifaceName)), ec)) {
    return Fail(Errorf("failed to get interface {}: no such network interface", ifaceName));
  }
  // The time is taken just before the counters are read.
  NetworkUsageStats stats{.InterfaceName = std::string(ifaceName), .Timestamp = std::chrono::system_clock::now()};
  if (Status st = readProcNetDevStats(ifaceName, stats); !st) {
    return Fail(Wrap(st.error(), "failed to read stats for interface {}: {}", ifaceName, st.error()));
  }
  return stats;
}

// Reads four files under /sys/class/net, despite the name. They are read one after another, so on
// a busy interface the counters may be slightly apart in time.
Status readProcNetDevStats(std::string_view ifaceName, NetworkUsageStats& stats) {
  static constexpr std::string_view kCounters[] = {"rx_bytes", "rx_packets", "tx_bytes", "tx_packets"};
  std::string texts[4];
  for (size_t i = 0; i < 4; ++i) {
    std::string path = fmt::format("/sys/class/net/{}/statistics/{}", ifaceName, kCounters[i]);
    // The name is checked again because this function can be called without GetNetworkStats. A
    // refused name gets the wording of a missing file.
    Result<std::string> text = PlausibleInterfaceName(ifaceName)
                                   ? shared::ReadFile(RootPath(path))
                                   : Result<std::string>(Fail(Errorf("open {}: no such file or directory", path)));
    if (!text) return Fail(Wrap(text.error(), "failed to read {} for {}: {}", kCounters[i], ifaceName, text.error()));
    texts[i] = std::move(*text);
  }
  // The arguments follow the order of kCounters; changing one without the other would swap
  // counters.
  return parseSysfsStats(texts[0], texts[1], texts[2], texts[3], stats);
}

Status parseSysfsStats(std::string_view rxBytes, std::string_view rxPackets, std::string_view txBytes,
                       std::string_view txPackets, NetworkUsageStats& stats) {
  const std::pair<std::string_view, std::string_view> inputs[] = {
      {"rx_bytes", rxBytes}, {"rx_packets", rxPackets}, {"tx_bytes", txBytes}, {"tx_packets", txPackets}};
  // Values are collected first and stored only when all four have parsed, so a failure leaves the
  // caller's stats untouched.
  uint64_t values[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    Result<uint64_t> v = ParseCounter(inputs[i].second);
    if (!v) return Fail(Wrap(v.error(), "failed to parse {}: {}", inputs[i].first, v.error()));
    values[i] = *v;
  }
  stats.RxBytes = values[0];
  stats.RxPackets = values[1];
  stats.TxBytes = values[2];
  stats.TxPackets = values[3];
  return {};
}

Result<std::vector<WANInterface>> GetWANInterfaces(const InterfaceListReaders& read) {
  // An empty reader falls back to the API call. The three lists are fetched in turn and the first
  // failure ends the call, so a partial list is never returned.
  auto ethernets = read.ethernets ? read.ethernets() : api::GetEthernetInfoResp();
  if (!ethernets) return Fail(ethernets.error());
  auto cellulars = read.cellulars ? read.cellulars() : api::GetCellularInfoResp();
  if (!cellulars) return Fail(cellulars.error());
  auto wifis = read.wifis ? read.wifis() : api::GetWifiInfoResp();
  if (!wifis) return Fail(wifis.error());
  std::vector<WANInterface> out;
  // The result keeps this order: Ethernet, cellular, Wi-Fi. It is empty, not an error, when no
  // record is marked as WAN.
  AppendWan(*ethernets, out);
  AppendWan(*cellulars, out);
  AppendWan(*wifis, out);
  return out;
}

}  // namespace orvel::agent::helper
