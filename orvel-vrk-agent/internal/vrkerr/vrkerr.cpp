/*
 * Maps an error to an exit status by searching one table in order. ExitLine and ExitWithCode both
 * go through ExitCodeOf, so the status printed and the status the process ends with agree.
 */
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace orvel::agent::vrkerr {
namespace {

// ExitCodeMapping.
const std::array<std::pair<const Error*, ExitCode>, 5>& Mapping() {
  static const std::array<std::pair<const Error*, ExitCode>, 5> kMapping = {{
      {&ErrGeneralError, {11, "General error"}},
      {&ErrConfigurationError, {12, "Configuration error"}},
      {&ErrLoginFailed, {21, "Login to VRK server failed"}},
      {&ErrCredentialsError, {22, "Credentials error"}},
      {&ErrEnrollAgain, {23, "Enroll again"}},
  }};
  return kMapping;
}

}  // namespace

// Chains never loop, so two errors each inside the other's chain are one node.
bool SameError(const Error& a, const Error& b) { return a.Is(b) && b.Is(a); }

ExitCode ExitCodeOf(const Error& err) {
  for (const auto& [known, code] : Mapping()) {
    if (SameError(err, *known)) return code;
  }
  // The fallback is the first entry, so ErrGeneralError must stay at the front of the table: an
  // unknown "boom" ends with 11.
  return Mapping().front().second;
}

std::string ExitLine(const Error& err) {
  ExitCode code = ExitCodeOf(err);
  return fmt::format("Error({}): {}\n", code.Code, code.Message);
}

void ExitWithCode(const Status& status) {
  // Flushed first so that normal output comes out ahead of the error line.
  std::fflush(stdout);
  if (status) std::exit(0);
  std::string line = ExitLine(status.error());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(ExitCodeOf(status.error()).Code);
}

}  // namespace orvel::agent::vrkerr
