// The daemon's shipped system profile (packaging/profile/default.yaml) for tests: put it
// where the daemon reads it below a test's root, so that identity tests and daemons
// started by tests run with the deployed permissions, roles and limits.
//
//   testutil::ScratchDir root;
//   testutil::ScopedEnv env("ORVEL_ROOT", root.path().c_str());
//   testutil::InstallDefaultProfile(root.path());
//   // root/etc/orvel/orvel-edge/profile/default.yaml
//
// The source tree is found through ORVEL_SOURCE_DIR, which ctest sets for every test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/testing/testing.h"

namespace orvel::testutil {

// The shipped file in the source tree ("" when ORVEL_SOURCE_DIR is not set).
inline std::string PackagedProfilePath() {
  const char* src = std::getenv("ORVEL_SOURCE_DIR");
  return src ? std::string(src) + "/packaging/profile/default.yaml" : std::string();
}

// Copies the shipped profile to `root`/etc/orvel/orvel-edge/profile/default.yaml and
// returns that path.
inline std::string InstallDefaultProfile(const std::string& root) {
  const std::string to = root + "/etc/orvel/orvel-edge/profile/default.yaml";
  WriteFile(to, ReadFile(PackagedProfilePath()));
  return to;
}

}  // namespace orvel::testutil
