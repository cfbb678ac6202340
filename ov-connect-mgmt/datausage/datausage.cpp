/*
 * Answers each datausage request with at most one library call, then turns its result into printed
 * lines and an exit status. A reset returns before the dates are looked at; otherwise the two
 * dates choose between the total, from-date and period queries, which all fill the same counter
 * record.
 */
#include "ov-connect-mgmt/datausage/datausage.h"

#include "ov-connect-mgmt/util/output.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::datausage {

int show_datausage(const std::string& interface, bool reset, const std::optional<std::string>& since,
                   const std::optional<std::string>& to) {
  if (reset) {
    int rc = zrb_datausage_reset(interface.c_str());
    if (rc != 0) {
      // A reset that did not happen is a failure for whoever checks the status.
      util::PrintLibraryError(rc);
      return 1;
    }
    util::Line("Reset datausage success");
    return 0;
  }
  const std::string from = since.value_or("");
  const std::string until = to.value_or("");
  if (from.empty() && !until.empty()) {
    // Nothing was asked of the library: not a success.
    util::Line("Please type in since date");
    return 1;
  }
  zrb_usage_counters c{};
  int rc;
  // The check above has returned for an end without a beginning, so an empty `from` here means
  // that `until` is empty too.
  if (from.empty()) {
    rc = zrb_datausage_get_iface_total(interface.c_str(), &c);
  } else if (until.empty()) {
    rc = zrb_datausage_get_iface_from(interface.c_str(), from.c_str(), &c);
  } else {
    rc = zrb_datausage_get_iface_period(interface.c_str(), from.c_str(), until.c_str(), &c);
  }
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  const uint64_t rx = c.rxBytes;
  const uint64_t tx = c.txBytes;
  util::Line("rx: " + std::to_string(rx) + " bytes");
  util::Line("tx: " + std::to_string(tx) + " bytes");
  return 0;
}

}  // namespace orvel::ocm::datausage
