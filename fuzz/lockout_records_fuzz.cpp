// Fuzzes the readers of the lock-out state's outside input: faillock's printed records
// and the lines of its configuration file.
//
// Besides not crashing: a latest record exists exactly when records were counted.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "orvel-edge/pkg/osi/security/lockout/lockout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::edge::osi::lockout;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Failures f = ParseFaillockOutput(text);
  orvel::fuzz::Require(f.Count >= 0 && f.Latest.has_value() == (f.Count > 0), "records and their latest time");

  static const std::string path = orvel::fuzz::ScratchDir() + "/faillock.conf";
  FILE* out = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  if (auto keys = ReadConfFile(path)) {
    for (const auto& [key, value] : *keys) {
      orvel::fuzz::Require(key.find('#') == std::string::npos && value.find('#') == std::string::npos,
                           "comments are cut");
    }
  }
  return 0;
}
