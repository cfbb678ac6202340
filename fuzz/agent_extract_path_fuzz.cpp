// Fuzzes the check that keeps the agent's unpacked archive entries inside their target
// directory (validateExtractPath), on a directory that holds a link out and a link in.
//
// Besides not crashing: an accepted name never climbs ("..") and is never absolute once
// cleaned, and no accepted name passes through the link that leads out.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/path.h"
#include "fuzz/fuzz_util.h"
#include "orvel-vrk-agent/internal/helper/utils/download.h"

namespace {

const std::string& Target() {
  static const std::string dir = [] {
    std::string d = orvel::fuzz::ScratchDir() + "/target";
    std::filesystem::create_directories(d + "/sub");
    std::filesystem::create_symlink("/etc", d + "/out");
    std::filesystem::create_symlink("sub", d + "/in");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (name.find('\0') != std::string::npos) return 0;  // a tar name ends at its first NUL
  if (!orvel::agent::utils::validateExtractPath(name, Target())) return 0;
  const std::string cleaned = orvel::CleanPath(name);
  orvel::fuzz::Require(cleaned.find("..") == std::string::npos, "an accepted name never climbs");
  orvel::fuzz::Require(cleaned.front() != '/', "an accepted name is relative");
  orvel::fuzz::Require(cleaned != "out" && !cleaned.starts_with("out/"), "an accepted name stays off the link out");
  return 0;
}
