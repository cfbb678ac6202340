/*
 * Builds the argument lists for Debian's package tools and runs them, returning each result
 * unexamined. Queries, the list refresh and the dry run have fixed time limits, whereas the real
 * upgrade lasts as long as its context allows.
 */
#include "orvel-edge/pkg/osi/system/upgrade/online/krt_cmd.h"

#include "common/root.h"

namespace orvel::edge::osi::online {
namespace {

// Keeps apt's drawn progress bar out of output that is parsed or kept as a log.
constexpr std::string_view kNoFancyProgress = "--option=Dpkg::Progress-Fancy=0";
constexpr std::string_view kQuiet = "-q=1";

// `tool` and the action on `names`: "install" and the names, or "upgrade" without any.
std::vector<std::string> Action(std::string_view tool, const std::vector<std::string>& names) {
  std::vector<std::string> cmd{RootPath(tool)};
  // An empty list widens the action to every package, so callers must not pass one to mean
  // "nothing".
  if (names.empty()) {
    cmd.emplace_back("upgrade");
  } else {
    cmd.emplace_back("install");
    cmd.insert(cmd.end(), names.begin(), names.end());
  }
  return cmd;
}

}  // namespace

cmdutils::ExecResult RunDpkgQuery() {
  return cmdutils::ExecWithTimeout(kQueryTimeout, {RootPath(kDpkgQuery), "-Wf", std::string(kDpkgFormat)});
}

cmdutils::ExecResult RunAptListUpgradable() {
  return cmdutils::ExecWithTimeout(kQueryTimeout, {RootPath(kApt), "list", "--upgradable"});
}

cmdutils::ExecResult RunAptCacheShow(std::string_view name, std::string_view version) {
  // Joined into one argument, such as "curl=1.1", which limits the answer to that version.
  return cmdutils::ExecWithTimeout(kQueryTimeout,
                                   {RootPath(kAptCache), "show", std::string(name) + "=" + std::string(version)});
}

cmdutils::ExecResult RunAptGetUpdate() {
  return cmdutils::ExecWithTimeout(
      kUpdateTimeout, {RootPath(kAptGet), "update", "-y", std::string(kNoFancyProgress), std::string(kQuiet)});
}

cmdutils::ExecResult RunAptGetDryRun(const std::vector<std::string>& names) {
  std::vector<std::string> cmd = Action(kAptGet, names);
  // Must stay here: without --dry-run this command would change the system, and -y would answer
  // its questions.
  cmd.insert(cmd.end(), {"--dry-run", "-y", "--no-install-recommends", std::string(kNoFancyProgress),
                         std::string(kQuiet)});
  return cmdutils::ExecWithTimeout(kDryRunTimeout, cmd);
}

cmdutils::ExecResult RunAptUpgrade(const Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> cmd = Action(kApt, names);
  cmd.insert(cmd.end(), {"-y", "--no-install-recommends", std::string(kNoFancyProgress), std::string(kQuiet)});
  return cmdutils::ExecWithContext(ctx, cmd);
}

}  // namespace orvel::edge::osi::online
