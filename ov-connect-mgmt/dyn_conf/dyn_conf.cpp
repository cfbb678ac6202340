/*
 * Passes each dyn_conf command to one library call and reports the outcome. Success lines go to
 * standard output and library errors to standard error, so that a failed modify, profile or save
 * leaves standard output empty. List differs: the library prints its result directly, past this
 * program's own buffer.
 */
#include "ov-connect-mgmt/dyn_conf/dyn_conf.h"

#include "ov-connect-mgmt/util/output.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::dyn_conf {

int Modify(const std::string& conf, const std::string& group, const std::string& key, const std::string& value) {
  int rc = zrb_dyn_conf_mod(conf.c_str(), group.c_str(), key.c_str(), value.c_str());
  if (rc != 0) {
    util::PrintLibraryErrorToStderr(rc);
    return 1;
  }
  // Printed only after the library took the change, which so far exists in memory alone.
  util::Line("Configuration updated (not yet applied).");
  util::Line("You can continue modifying other settings.");
  util::Line("Run `ov-connect-mgmt reload -d` once you're done to apply all changes.");
  return 0;
}

int Profile(const std::string& iface, const std::string& action, const std::string& prof_id) {
  int rc = zrb_dyn_conf_update_profile_list(iface.c_str(), action.c_str(), prof_id.c_str());
  if (rc != 0) {
    util::PrintLibraryErrorToStderr(rc);
    return 1;
  }
  util::Line("Profile list updated.");
  return 0;
}

int List(const std::string& conf, bool json) {
  // The library writes to the same standard output; what this program wrote before
  // must come first.
  util::Flush();
  (void)zrb_dyn_conf_list(conf.c_str(), json ? 1 : 0);
  return 0;
}

int Save() {
  int rc = zrb_dyn_conf_save();
  if (rc != 0) {
    util::PrintLibraryErrorToStderr(rc);
    return 1;
  }
  util::Line("Configuration saved successfully.");
  return 0;
}

}  // namespace orvel::ocm::dyn_conf
