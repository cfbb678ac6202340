/*
 * Fetches the library's interface array in one call, checks the returned count and prints the
 * entries as text or JSON. Both forms walk the array from last to first; the JSON form then sorts
 * by name, so there the walk decides only the order of equal names. The array is freed once the
 * output is done.
 */
#include "ov-connect-mgmt/interface/list.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ov-connect-mgmt/util/output.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::interface {
namespace {

constexpr std::string_view kSeparator = "---------------------------";

// The view points into the entry's own string, so it is valid only while that entry lives
// unchanged.
std::string_view NameOf(const nlohmann::json& entry) {
  auto it = entry.find("interfaceName");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

// Digits are compared as characters, not as numbers: "LAN10" comes before "LAN2", and "LAN1"
// before both.
bool interface_name_order(const nlohmann::json& a, const nlohmann::json& b) {
  // string_view compares through char_traits<char>, which orders bytes as unsigned.
  return NameOf(a) < NameOf(b);
}

int list_interfaces(bool json) {
  int32_t count = 0;
  zrb_interface_entry* array = nullptr;
  int rc = zrb_interface_get_all_list(&count, &array);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  if (count < 0 || (count > 0 && array == nullptr)) {
    // Not a list length: never walk it, and leave the array alone.
    util::Line("Err(Invalid interface count)");
    return 1;
  }

  if (!json) {
    // The index has to stay signed: an unsigned one would never fall below zero and the loop would
    // not end.
    for (int32_t i = count - 1; i >= 0; --i) {
      const zrb_interface_entry& e = array[i];
      util::Line(kSeparator);
      util::Line(std::string("InterfaceName: ").append(util::c_str_to_string(e.interfaceName)));
      util::Line(std::string("   DeviceName: ").append(util::c_str_to_string(e.deviceName)));
      util::Line(std::string("   DeviceType: ").append(util::c_str_to_string(e.deviceType)));
      util::Line(std::string("  NetworkType: ").append(util::c_str_to_string(e.networkType)));
    }
    // Closes the last block; with a count of 0 it is the only line printed.
    util::Line(kSeparator);
  } else {
    std::vector<nlohmann::json> entries;
    entries.reserve(static_cast<size_t>(count));
    for (int32_t i = count - 1; i >= 0; --i) {
      const zrb_interface_entry& e = array[i];
      entries.push_back({{"interfaceName", util::c_str_to_string(e.interfaceName)},
                         {"deviceName", util::c_str_to_string(e.deviceName)},
                         {"deviceType", util::c_str_to_string(e.deviceType)},
                         {"networkType", util::c_str_to_string(e.networkType)}});
    }
    // Stable: of two entries named alike, the one later in the library's array (earlier
    // in the walk) stays first.
    std::stable_sort(entries.begin(), entries.end(), interface_name_order);
    // An empty list still prints as an empty array, not as null.
    util::PrintJson(nlohmann::json(std::move(entries)));
  }
  // The caller owns the array after a successful call; free accepts the null pointer that a count
  // of 0 may leave.
  std::free(array);
  return 0;
}

}  // namespace orvel::ocm::interface
