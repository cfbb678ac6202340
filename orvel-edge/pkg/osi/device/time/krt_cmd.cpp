#include "orvel-edge/pkg/osi/device/time/krt_cmd.h"

#include <cstring>
#include <utility>
#include <vector>

#include "common/process.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

extern char** environ;

namespace orvel::edge::osi::time {
namespace {

ToolRun Run(const Process::Options& opts) {
  // A request's tools share the platform tools' places, and a hung one gives its place
  // back at the system tools' limit.
  auto place = cmdutils::TakeToolPlace(opts.argv.front());
  if (!place) return {.output = "", .error = cmdutils::ErrToolsBusy};
  cmdutils::SplitResult r = cmdutils::ExecOptionsWithTimeout(opts, cmdutils::SystemToolLimit(opts.argv.front()));
  return {.output = std::move(r.out), .error = std::move(r.error)};
}

// The daemon's environment with one variable set to `entry` ("NAME=value").
std::vector<std::string> EnvWith(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('=') + 1);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name.data(), name.size()) != 0) env.emplace_back(*e);
  }
  env.emplace_back(entry);
  return env;
}

}  // namespace

ToolRun RunDate(const std::string& time) {
  return Run({.argv = {"date", "-s", time}, .output = Process::Output::kDiscard});
}

ToolRun RunTimedatectlSetTimezone(const std::string& zone) {
  return Run({.argv = {"timedatectl", "set-timezone", "--", zone},
              .output = Process::Output::kCombined,
              .env = EnvWith("SYSTEMD_LOG_COLOR=0")});
}

ToolRun RunSystemctl(std::string_view verb) {
  return Run({.argv = {"systemctl", std::string(verb), std::string(kTimesyncUnit)},
              .output = Process::Output::kCombined});
}

ToolRun RunChronycTracking() {
  return Run({.argv = {"chronyc", "-c", "tracking"}, .output = Process::Output::kSeparate});
}

}  // namespace orvel::edge::osi::time
