#include "orvel-edge/pkg/httpServer/ethernet.h"

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"

namespace orvel::edge::httpserver {

Result<std::vector<std::string>> EthernetDeviceNames() {
  auto ports = osi::network::ethernet::KRT3Provider().GetInfos();
  if (!ports) return Fail(ports.error());
  std::vector<std::string> names;
  for (osi::network::ethernet::Info& port : *ports) names.push_back(std::move(port.DeviceName));
  return names;
}

std::vector<std::string> ParseInterfaceManagerEthernet(std::string_view output) {
  auto doc = nlohmann::json::parse(output, nullptr, false);
  if (!doc.is_array() && !doc.is_object()) return {};
  std::vector<std::string> names;
  for (const auto& port : doc) {
    std::string name;
    if (port.is_object()) {
      auto it = port.find("deviceName");
      if (it != port.end() && it->is_string()) name = it->get<std::string>();
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> EthernetInterfaceNames() {
  if (auto names = EthernetDeviceNames()) return std::move(*names);
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(kInterfaceManagerTimeoutSeconds,
                                                     {"ov-interface-mgmt", "ethernet", "--json"});
  if (!r.ok()) return {};
  return ParseInterfaceManagerEthernet(r.output);
}

}  // namespace orvel::edge::httpserver
