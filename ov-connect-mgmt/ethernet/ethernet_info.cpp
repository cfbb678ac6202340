/*
 * Makes one library call to fill a record, then renders that record in one of two forms. The text
 * form prints at once, while the JSON form only adds members to the caller's document and leaves
 * printing it to the caller.
 */
#include "ov-connect-mgmt/ethernet/ethernet_info.h"

#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/util/report_text.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::ethernet {

int show_ethernet_info(const std::string& interface, bool json, nlohmann::json& doc) {
  zrb_ethernet_info info{};
  // A library that does not report auto-negotiation leaves it on, the usual port setting.
  info.linkAutoneg = 1;
  int rc = zrb_get_ethernet_info(interface.c_str(), &info);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  const uint32_t speed = info.linkSpeed;
  const std::string duplex(util::c_str_to_string(info.duplex));
  if (json) {
    // A text key on an array or number makes nlohmann's operator[] throw, and on null it creates
    // an object, so other kinds are skipped as success.
    if (!doc.is_object()) return 0;
    doc["linkDetected"] = info.linkDetected != 0;
    doc["linkSpeed"] = speed;
    doc["linkAutoneg"] = info.linkAutoneg != 0;
    doc["duplex"] = duplex;
    doc["dhcpServer"] = info.dhcpServer != 0;
    return 0;
  }
  util::Line(std::string("Link Detected\t\t: ").append(util::BoolText(info.linkDetected)));
  util::Line("Link Speed\t\t: " + std::to_string(speed));
  util::Line(std::string("Link AutoNeg\t\t: ").append(util::BoolText(info.linkAutoneg)));
  util::Line("Duplex\t\t\t: " + duplex);
  util::Line(std::string("DHCP Server\t\t: ").append(util::BoolText(info.dhcpServer)));
  return 0;
}

}  // namespace orvel::ocm::ethernet
