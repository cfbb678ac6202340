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
    if (call.value) args.push_back(*call.value);
    if (auto st = ConfigureQUBTInterface(tool, name, args); !st) {
      return Fail(Wrap(st.error(), "failed to set {} for {}: {}", call.setter, name, st.error()));
    }
  }
  return {};
}

}  // namespace orvel::edge::osi::peripheral
