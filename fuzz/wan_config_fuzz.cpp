// Fuzzes the connection manager's configuration file as the agent reads its WAN
// priority: any text is a file the agent may find in the watched directory.
//
// Besides not crashing: every name read is a non-empty piece of the text, without
// commas and without blanks at its ends.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "orvel-vrk-agent/internal/metrics/cmbus/wan_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto names = orvel::agent::cmbus::ParseWanPriority(text);
  if (!names) {
    orvel::fuzz::Require(!names.error().message().empty(), "a failure without a reason");
    return 0;
  }
  for (const std::string& n : *names) {
    orvel::fuzz::Require(!n.empty(), "an empty name");
    orvel::fuzz::Require(n.find(',') == std::string::npos, "a name with a comma");
    orvel::fuzz::Require(n.front() != ' ' && n.back() != ' ' && n.front() != '\t' && n.back() != '\t',
                         "a name with blanks at its ends");
    orvel::fuzz::Require(text.find(n) != std::string::npos, "a name not in the text");
  }
  return 0;
}
