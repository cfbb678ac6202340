// The network type of an interface: which of the main configuration's five lists
// names it.
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::osi::network::core {
namespace {

// The list of a listed type.
std::string& Field(ZRBSetting& s, std::string_view type) {
  if (type == kNetworkTypeManual) return s.Main.ManualInterfaceList;
  if (type == kNetworkTypeMultiWAN) return s.Main.MultiWANInterfaceList;
  if (type == kNetworkTypeWAN) return s.WAN.FailoverInterfacePriority;
  if (type == kNetworkTypeLAN) return s.LAN.StandaloneInterfaceList;
  return s.LAN.BridgeInterfaceList;
}

// One list of the main configuration and the type its members have.
struct ListKey {
  std::string_view type;
  std::string_view group;
  std::string_view key;
};

// The lists in the order they are read for a type and written back; a member of either
// LAN list reads as "lan".
constexpr std::array<ListKey, 5> kLists = {{
    {kNetworkTypeManual, "Main", "manual.interface.list"},
    {kNetworkTypeMultiWAN, "Main", "multi.wan.interface.list"},
    {kNetworkTypeWAN, "WAN", "failover.interface.priority"},
    {kNetworkTypeLAN, "LAN", "standalone.interface.list"},
    {kNetworkTypeLANBridge, "LAN", "bridge.interface.list"},
}};

bool IsListedType(std::string_view type) {
  for (const ListKey& l : kLists) {
    if (l.type == type) return true;
  }
  return false;
}

Error InvalidType(std::string_view type) { return Errorf("invalid network type: {}", type); }

// Serialises the read-change-write of the lists: the setters write all five lists from
// the copy they read, so without it the later of two concurrent changes would put back
// what the earlier one had just changed. Only bounded utility runs happen under it.
std::mutex& TypeChangeMutex() {
  static std::mutex mu;
  return mu;
}

Status WriteLists(ZRBSetting& s) {
  for (const ListKey& l : kLists) {
    if (auto st = ConfigureZRBProfile(kMainConfiguration, l.group, l.key, Field(s, l.type)); !st) {
      return Fail(Wrap(st.error(), "failed to configure {}.{}: {}", l.group, l.key, st.error()));
    }
  }
  return {};
}

std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    out.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

bool containsInterface(std::string_view list, std::string_view name) {
  for (const std::string& item : Split(list)) {
    if (item == name) return true;
  }
  return false;
}

std::string removeInterface(std::string_view list, std::string_view name) {
  std::vector<std::string> items = Split(list);
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (*it == name) {
      items.erase(it);
      return fmt::format("{}", fmt::join(items, ","));
    }
  }
  return std::string(list);
}

Result<ZRBNetworkTypeEnum> ZRBGetNetworkType(std::string_view iface) {
  auto s = FetchZRBSetting();
  if (!s) return Fail(s.error());
  for (const ListKey& l : kLists) {
    if (containsInterface(Field(*s, l.type), iface)) {
      return std::string(l.type == kNetworkTypeLANBridge ? kNetworkTypeLAN : l.type);
    }
  }
  return std::string(kNetworkTypeNone);
}

Status ZRBSetNetworkType(std::string_view iface, std::string_view type) {
  if (auto st = validation::ValidateArgName(iface); !st) return st;
  std::lock_guard lock(TypeChangeMutex());
  auto s = FetchZRBSetting();
  if (!s) return Fail(s.error());
  for (const ListKey& l : kLists) Field(*s, l.type) = removeInterface(Field(*s, l.type), iface);
  if (type != kNetworkTypeNone) {
    if (!IsListedType(type)) return Fail(InvalidType(type));
    std::string& list = Field(*s, type);
    if (!list.empty()) list += ',';
    list += iface;
  }
  return WriteLists(*s);
}

Status ZRBSetNetworkTypeList(const std::vector<std::string>& names, std::string_view type) {
  if (names.empty()) return {};
  for (const std::string& name : names) {
    if (auto st = validation::ValidateArgName(name); !st) return st;
  }
  std::lock_guard lock(TypeChangeMutex());
  auto s = FetchZRBSetting();
  if (!s) return Fail(Wrap(s.error(), "failed to fetch ZRB settings: {}", s.error()));
  if (type != kNetworkTypeNone && !IsListedType(type)) return Fail(InvalidType(type));
  for (const std::string& name : names) {
    for (const ListKey& l : kLists) Field(*s, l.type) = removeInterface(Field(*s, l.type), name);
  }
  if (type != kNetworkTypeNone) Field(*s, type) = fmt::format("{}", fmt::join(names, ","));
  return WriteLists(*s);
}

Result<std::vector<std::string>> ZRBGetNetworkTypeList(std::string_view type) {
  auto s = FetchZRBSetting();
  if (!s) return Fail(s.error());
  if (!IsListedType(type)) return Fail(InvalidType(type));
  return Split(Field(*s, type));
}

}  // namespace orvel::edge::osi::network::core
