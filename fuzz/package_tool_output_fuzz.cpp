// Fuzzes the readers of what Debian's package tools print (dpkg-query, apt list,
// apt-cache show, apt-get's dry run) and of the package-source files: text shaped by
// the package archives and by whoever wrote the source lists.
//
// Besides not crashing: installed packages come sorted by name with the unit "KB"; every
// source has a type, a URI and a suite without white space.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "fuzz/quiet_daemon_log.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/krt_mapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::edge::osi::online;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Packages packages = ParsePackages(text);
  orvel::fuzz::Require(std::is_sorted(packages.begin(), packages.end(),
                                      [](const Package& a, const Package& b) { return a.name < b.name; }),
                       "installed packages out of name order");
  for (const Package& p : packages) orvel::fuzz::Require(p.size.unit == "KB", "a size without its unit");
  UpgradablePackages upgradable = ParseUpgradableList(text);
  for (UpgradablePackage& p : upgradable) ApplyPackageInfo(text, p);
  (void)ParseDryRun(text);
  auto blank = [](std::string_view s) { return s.empty() || s.find_first_of(" \t\n\r\f\v") != s.npos; };
  for (const Sources& sources : {ParseSourceList(text), ParseSourceDeb822(text)}) {
    for (const Source& s : sources) {
      orvel::fuzz::Require(!blank(s.type) && !blank(s.uri) && !blank(s.suite), "a source with a blank field");
    }
  }
  return 0;
}
