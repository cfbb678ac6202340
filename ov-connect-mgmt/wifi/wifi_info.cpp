/*
 * Asks the library once for the interface's Wi-Fi state, then either adds members to the caller's
 * document or prints labelled lines. The JSON path prints nothing itself, so the caller has to
 * output the document; the text path leaves it untouched.
 */
#include "ov-connect-mgmt/wifi/wifi_info.h"

#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/util/report_text.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::wifi {

int show_wifi_info(const std::string& interface, bool advance, bool json, nlohmann::json& doc) {
  // Zeroed, so a field the call does not fill is not read uninitialized.
  zrb_wifi_info info{};
  int rc = zrb_get_wifi_info(interface.c_str(), &info);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  const uint32_t channel = info.channel;
  const std::string ssid(util::c_str_to_string(info.ssid));
  const std::string mode(util::c_str_to_string(info.operationMode));
  const std::string secure(util::c_str_to_string(info.secureMode));
  const std::string band(util::c_str_to_string(info.frequencyBand));
  const std::string signal(util::c_str_to_string(info.signal));
  const std::string bssid(util::c_str_to_string(info.bssid));
  if (json) {
    doc["ssid"] = ssid;
    doc["operationMode"] = mode;
    doc["secureMode"] = secure;
    doc["frequencyBand"] = band;
    doc["channel"] = channel;
    doc["signal"] = signal;  // a text here, unlike in ap_list
    if (advance) doc["bssid"] = bssid;
    return 0;
  }
  util::Line(util::kSeparator);
  // With tab stops every 8 columns each colon lands at column 24: "SSID" needs three tabs,
  // "Operation mode" two.
  util::Line("SSID\t\t\t: " + ssid);
  util::Line("Operation mode\t\t: " + mode);
  util::Line("Secure mode\t\t: " + secure);
  util::Line("Frequency band\t\t: " + band);
  util::Line("Channel\t\t\t: " + std::to_string(channel));
  // Only the text form adds the percent sign; the JSON member holds the bare text.
  util::Line("Signal\t\t\t: " + signal + "%");
  if (advance) util::Line("BSSID\t\t\t: " + bssid);
  return 0;
}

}  // namespace orvel::ocm::wifi
