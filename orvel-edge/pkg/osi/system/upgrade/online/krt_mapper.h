// Readers of the package tools' text output and of the package-source files: pure
// functions over texts, one per form. The three line expressions (RE2, named groups,
// leftmost-first like a backtracking matcher) are compiled once, on first use, and
// shared by every thread.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/interface.h"

namespace orvel::edge::osi::online {

// `dpkg-query -Wf <format>` output: one line per package, fields split at TABs with
// empty pieces dropped; only lines of more than four pieces whose fourth is
// "installed" count. A size that is not a whole number is logged and read as 0.
// Sorted by name.
Packages ParsePackages(std::string_view output);

// `apt list --upgradable` output: the lines of the upgradable form, without sizes and
// descriptions, in output order. Headers and warnings are skipped.
UpgradablePackages ParseUpgradableList(std::string_view output);

// `apt-cache show NAME=VERSION` output into `pkg`: "Installed-Size: " sets its size,
// "Description-en: " its description; later lines replace earlier ones.
void ApplyPackageInfo(std::string_view output, UpgradablePackage& pkg);

// `apt-get ... --dry-run` output: the "Inst" lines of installed packages, in apt's
// order, with an empty architecture, description and size unit.
UpgradablePackages ParseDryRun(std::string_view output);

// One-line source format ("deb [opts] uri suite comp..."): one source per matching line;
// empty, commented and non-matching lines are skipped.
Sources ParseSourceList(std::string_view content);

// Stanza (deb822) format: one source per type, URI and suite of each enabled stanza
// that names all four of types, URIs, suites and components.
Sources ParseSourceDeb822(std::string_view content);

}  // namespace orvel::edge::osi::online
