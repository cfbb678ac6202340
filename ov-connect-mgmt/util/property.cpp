#include "ov-connect-mgmt/util/property.h"

#include <cstdlib>

#include "ov-connect-mgmt/util/output.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::util {

std::optional<std::string> get_network_property(const std::string& interface, const std::string& name) {
  char* value = nullptr;
  int rc = zrb_network_get_property(interface.c_str(), name.c_str(), &value);
  std::optional<std::string> out;
  // A success without a text is outside the library's contract; it counts as a failure.
  if (rc == 0 && value != nullptr) out = std::string(c_str_to_string(static_cast<const char*>(value)));
  std::free(value);
  return out;
}

}  // namespace orvel::ocm::util
