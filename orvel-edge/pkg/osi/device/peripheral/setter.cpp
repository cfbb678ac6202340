/*
 * Turns the settings of a request into tool calls: ApplySettings checks and queues them, and
 * RunSetters then runs the queue, one process per change. Because the check covers the whole list
 * first, a bad third setting also leaves the first two unapplied.
 */
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

#include <algorithm>

#include "common/text_forms.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::peripheral {

bool Contains(const std::vector<std::string>& options, std::string_view value) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

Error InvalidOption(const Error& bad_request, std::string_view what, std::string_view plural, std::string_view value,
                    std::string_view name, const std::vector<std::string>& options) {
  return Wrap(bad_request, "{}: invalid {} {} for {}, valid {} are {}", bad_request, what, value, name, plural,
              ListText(options));
}

Status RunSetters(std::string_view tool, std::string_view name, const std::vector<SetterCall>& calls) {
  for (const SetterCall& call : calls) {
    std::vector<std::string> args = {call.setter};
    // An absent value adds no argument, while a present but empty one would add an empty argument.
    if (call.value) args.push_back(*call.value);
    if (auto st = ConfigureQUBTInterface(tool, name, args); !st) {
      return Fail(Wrap(st.error(), "failed to set {} for {}: {}", call.setter, name, st.error()));
    }
  }
  return {};
}

Status ApplySettings(const Error& bad_request, std::string_view tool, std::string_view name,
                     std::initializer_list<Setting> settings) {
  std::vector<SetterCall> calls;
  for (const Setting& s : settings) {
    if (s.requested.empty()) continue;
    // The check comes before the comparison, so a request for the current value is also refused
    // when the options do not list it.
    if (!Contains(s.options, s.requested)) {
      return Fail(InvalidOption(bad_request, s.what, s.plural, s.requested, name, s.options));
    }
    if (!s.compares || s.requested != s.current) calls.push_back({std::string(s.setter), s.requested});
  }
  return RunSetters(tool, name, calls);
}

// Returns a reference into the map, valid only as long as the map is, or to one shared empty list.
const std::vector<std::string>& OptionsUnder(const ModeOptions& options, const std::string& mode) {
  static const std::vector<std::string> kNone;
  auto it = options.find(mode);
  return it == options.end() ? kNone : it->second;
}

nlohmann::ordered_json ModeOptionsJson(const ModeOptions& options) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [mode, list] : options) o[mode] = list;
  return o;
}

}  // namespace orvel::edge::osi::peripheral
