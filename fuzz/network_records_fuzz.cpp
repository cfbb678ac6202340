// Fuzzes the records of the network resources: request bodies read into the Ethernet,
// Wi-Fi, cellular and route records, and the connection manager's JSON read into the
// providers' records; then the texts the providers take apart (priority lists, numbers).
//
// Besides not crashing: a request record written back out and read again is the same
// record; an answer never shows a secret the request carried; a number that reads
// prints back as itself; every priority name is "Profile-" and a non-empty id.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonread.h"
#include "fuzz/fuzz_util.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"
#include "orvel-edge/pkg/osi/device/network/route/krt.h"
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace {

namespace net = orvel::edge::osi::network;

// Reading what a record wrote gives the record again.
template <class T>
void RoundTrip(const nlohmann::json& doc) {
  T first{};
  if (!ReadJson(doc, first)) return;
  const std::string text = ToJson(first).dump();
  T second{};
  orvel::fuzz::Require(ReadJson(nlohmann::json::parse(text), second).has_value(), "a written record reads");
  orvel::fuzz::Require(ToJson(second).dump() == text, "a written record reads as itself");
}

template <class T>
void Read(const nlohmann::json& doc) {
  using orvel::edge::cmdutils::ReadJson;  // lists
  T out{};
  (void)ReadJson(doc, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = orvel::ParseJson(text)) {
    RoundTrip<net::ethernet::Settings>(*doc);
    RoundTrip<net::ethernet::Profile>(*doc);
    RoundTrip<net::ethernet::IOState>(*doc);
    RoundTrip<net::cellular::Settings>(*doc);
    RoundTrip<net::cellular::Profile>(*doc);
    RoundTrip<net::wifi::Settings>(*doc);
    RoundTrip<net::wifi::Profile>(*doc);
    RoundTrip<net::route::Settings>(*doc);

    net::cellular::Profile cell;
    if (ReadJson(*doc, cell)) {
      const nlohmann::ordered_json shown = ToJson(net::cellular::Redacted(cell));
      orvel::fuzz::Require(shown["cellular"]["pin"].is_null() && shown["cellular"]["password"].is_null(),
                           "a redacted profile shows no secret");
    }
    net::wifi::Profile wifi;
    if (ReadJson(*doc, wifi)) {
      orvel::fuzz::Require(ToJson(net::wifi::Redacted(wifi))["wifi"]["password"].is_null(),
                           "a redacted profile shows no password");
    }

    Read<net::core::ZRBSetting>(*doc);
    Read<net::core::ZRBBaseInterface>(*doc);
    Read<net::ethernet::ZRBInterface>(*doc);
    Read<net::ethernet::ZRBConfig>(*doc);
    Read<net::cellular::ZRBInterface>(*doc);
    Read<net::cellular::ZRBConfig>(*doc);
    Read<net::wifi::ZRBConfig>(*doc);
    Read<std::vector<net::wifi::ZRBWiFiAP>>(*doc);
    Read<net::route::ZRBInterface>(*doc);
  }

  for (const std::string& name : net::core::PriorityNames(text)) {
    orvel::fuzz::Require(name.starts_with("Profile-") && name.size() > 8, "a priority name has an id");
  }
  if (auto n = net::core::ParseDecimal(text)) {
    orvel::fuzz::Require(net::core::ParseDecimal(std::to_string(*n)).value_or(*n + 1) == *n, "a number prints back");
  }
  (void)net::core::removeInterface(text, "LAN1");
  return 0;
}
