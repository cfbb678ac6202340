// Fuzzes the readers of what the OS account tools print (getent, chage, sudo): text
// that other programs and the system's account files shape.
//
// Besides not crashing: every member name is non-empty, trimmed and holds no comma; a
// password age is either expired without a date or not expired.
#include <cstdint>
#include <string_view>

#include "common/strings.h"
#include "fuzz/fuzz_util.h"
#include "orvel-edge/pkg/osi/account/linux_pam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::edge::osi::account;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : ParseGroupMembers(text)) {
    orvel::fuzz::Require(!name.empty() && orvel::TrimSpace(name) == name && name.find(',') == name.npos,
                         "a member name that is empty, untrimmed or holds a comma");
  }
  if (auto age = ParsePasswordAge(text)) {
    orvel::fuzz::Require(!(age->expired && age->changedAt), "an expired password with a change date");
  }
  (void)ParseSudoList(text);
  return 0;
}
