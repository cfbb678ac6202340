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
#include <string_view>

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

// Sets `key` of the top-level record `section` of the profile at `path` to `value` (as
// YAML writes it), as an operator edits the file: the rest, comments included, stays.
// False when the record holds no such key.
//
//   ASSERT_TRUE(testutil::SetProfileValue(profile, "httpServer", "paceGraceSeconds", "2"));
inline bool SetProfileValue(const std::string& path, std::string_view section, std::string_view key,
                            std::string_view value) {
  const std::string text = ReadFile(path);
  const std::string record = "\n" + std::string(section) + ":\n";
  size_t at = ("\n" + text).find(record);
  if (at == std::string::npos) return false;
  at += record.size() - 1;  // the record's first line, in `text`
  // The record's lines are indented; its end is the next line that is not.
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '#')) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("  " + std::string(key) + ":")) {
      std::string edited = text;
      edited.replace(at, end - at, "  " + std::string(key) + ": " + std::string(value));
      WriteFile(path, edited);
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace orvel::testutil
