/*
 * Carries out one GPS action per run: the typed word is matched to an action, which becomes one
 * library call and one printed answer. Switching takes its status from the library, while both
 * queries share a path that turns the library's number into a word.
 */
#include "ov-connect-mgmt/gps/gps.h"

#include <nlohmann/json.hpp>

#include "ov-connect-mgmt/util/output.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::gps {
namespace {

// Gets no json flag, so a switch answers in plain text even when JSON was asked for.
int Control(const std::string& interface, bool on) {
  int rc = zrb_gps_control(interface.c_str(), on ? 1 : 0);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line(on ? "Turn GPS on success" : "Turn GPS off success");
  return 0;
}

// A query reports the library's failure as its answer, and the run still succeeds.
int Query(int answer, bool json, const char* key, const char* label, const char* yes, const char* no,
          const char* failed_line) {
  // Only 1 and 0 are answers; another number, such as 5 or -1, leaves the word null, which selects
  // the failure form in both outputs.
  const char* word = answer == 1 ? yes : answer == 0 ? no : nullptr;
  if (json) {
    nlohmann::json doc = nlohmann::json::object();
    doc[key] = word ? word : "Failed";
    util::PrintJson(doc);
  } else if (word) {
    util::Line(std::string(label) + word);
  } else {
    util::Line(failed_line);
  }
  return 0;
}

}  // namespace

Action match_action(std::string_view typed) {
  // Containment, not equality, in this order: "onx" turns GPS on.
  if (typed.find("on") != std::string_view::npos) return Action::kOn;
  if (typed.find("off") != std::string_view::npos) return Action::kOff;
  // Neither query word contains "on" or "off", so both get past the two tests above.
  if (typed.find("get_state") != std::string_view::npos) return Action::kGetState;
  if (typed.find("get_capability") != std::string_view::npos) return Action::kGetCapability;
  return Action::kNone;
}

int run_gps(const std::optional<std::string>& interface, const std::optional<std::string>& action, bool json,
            std::string_view usage) {
  // An empty action still counts as given: it passes here, matches nothing and ends at the usage
  // text alone.
  if (!interface || !action) {
    util::Line("Please enter an interface name and specify an action: on, off, or get_state");
    util::Line(usage);
    return 1;
  }
  switch (match_action(*action)) {
    case Action::kOn:
      return Control(*interface, true);
    case Action::kOff:
      return Control(*interface, false);
    case Action::kGetState:
      return Query(zrb_gps_get_state(interface->c_str()), json, "gpsState", "GPS State : ", "Enabled", "Disabled",
                   "Get GPS state failed");
    case Action::kGetCapability:
      return Query(zrb_gps_get_capability(interface->c_str()), json, "gpsCapability", "GPS Capability : ",
                   "Support", "No Support", "Get GPS Capability failed");
    case Action::kNone:
      break;
  }
  util::Line(usage);
  return 1;
}

}  // namespace orvel::ocm::gps
