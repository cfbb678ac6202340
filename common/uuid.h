// Random (version 4) UUIDs as text: "1b4e28ba-2fa1-4d2b-a8c7-3f5e6d7c8b9a", lower-case
// hexadecimal with hyphens, drawn from the kernel's random source. Safe from any thread.
//
//   std::string id = "session-" + NewUUID();
#pragma once

#include <string>

namespace orvel {

std::string NewUUID();

}  // namespace orvel
