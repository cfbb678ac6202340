#include "orvel-edge/pkg/osi/system/service/krt_cmd.h"

#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/strings.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::osi::service {
namespace {

const edgef::Logger kLog("service");

constexpr std::string_view kSystemctl = "systemctl";

// `systemctl args...` with standard output and error apart (`output` kCombined: together
// in `out`), once it has its place among the platform tools (see cmdutils.h), for at most
// the system tools' limit.
cmdutils::SplitResult RunSystemctl(std::vector<std::string> args, Process::Output output) {
  auto place = cmdutils::TakeToolPlace(kSystemctl);
  if (!place) return {.out = "", .err = "", .exit_status = -1, .error = cmdutils::ErrToolsBusy};
  args.insert(args.begin(), std::string(kSystemctl));
  return cmdutils::ExecOptionsWithTimeout({.argv = std::move(args), .output = output},
                                          cmdutils::SystemToolLimit(kSystemctl));
}

// Standard output and error together.
cmdutils::ExecResult Systemctl(std::vector<std::string> args) {
  cmdutils::SplitResult r = RunSystemctl(std::move(args), Process::Output::kCombined);
  return {.output = std::move(r.out), .exit_status = r.exit_status, .error = std::move(r.error)};
}

// Standard output and error apart.
cmdutils::SplitResult SystemctlSplit(std::vector<std::string> args) {
  return RunSystemctl(std::move(args), Process::Output::kSeparate);
}

// The state query `verb` compared with `state`; a failing run is only logged.
bool UnitInState(std::string_view verb, std::string_view state, const std::string& unit) {
  cmdutils::ExecResult r = Systemctl({std::string(verb), unit});
  if (r.error) kLog.Debug("systemctl {} error: {}", verb, *r.error);
  return TrimSpace(r.output) == state;
}

}  // namespace

bool UnitExists(const std::string& unit) {
  cmdutils::SplitResult r = SystemctlSplit({"is-enabled", unit});
  return r.err.find("Failed to get unit file") == std::string::npos;
}

bool UnitActive(const std::string& unit) { return UnitInState("is-active", "active", unit); }

bool UnitEnabled(const std::string& unit) { return UnitInState("is-enabled", "enabled", unit); }

Result<std::string> UnitDescription(const std::string& unit) {
  cmdutils::SplitResult r = SystemctlSplit({"show", "-p", "Description", "--value", unit});
  if (r.error) return Fail(*r.error);
  return std::string(TrimSpace(r.out));
}

Status ChangeUnit(std::string_view action, const std::string& unit) {
  cmdutils::ExecResult r = Systemctl({std::string(action), unit});
  // A unit's state read and kept a moment ago (the host name's automatic naming) is
  // read afresh.
  cmdutils::ForgetSharedRuns();
  if (r.error) return Fail(*r.error);
  return {};
}

}  // namespace orvel::edge::osi::service
