#include "orvel-edge/pkg/osi/system/service/krt_cmd.h"

#include "common/strings.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::osi::service {
namespace {

const edgef::Logger kLog("service");

constexpr std::string_view kSystemctl = "systemctl";

// The state query `verb` compared with `state`; a failing run is only logged.
bool UnitInState(std::string_view verb, std::string_view state, const std::string& unit) {
  cmdutils::ExecResult r = cmdutils::ExecWithContext(Context(), {std::string(kSystemctl), std::string(verb), unit});
  if (r.error) kLog.Debug("systemctl {} error: {}", verb, *r.error);
  return TrimSpace(r.output) == state;
}

}  // namespace

bool UnitExists(const std::string& unit) {
  cmdutils::SplitResult r = cmdutils::ExecSplitWithContext(Context(), {std::string(kSystemctl), "is-enabled", unit});
  return r.err.find("Failed to get unit file") == std::string::npos;
}

bool UnitActive(const std::string& unit) { return UnitInState("is-active", "active", unit); }

bool UnitEnabled(const std::string& unit) { return UnitInState("is-enabled", "enabled", unit); }

Result<std::string> UnitDescription(const std::string& unit) {
  cmdutils::SplitResult r = cmdutils::ExecSplitWithContext(
      Context(), {std::string(kSystemctl), "show", "-p", "Description", "--value", unit});
  if (r.error) return Fail(*r.error);
  return std::string(TrimSpace(r.out));
}

Status ChangeUnit(std::string_view action, const std::string& unit) {
  cmdutils::ExecResult r = cmdutils::ExecWithContext(Context(), {std::string(kSystemctl), std::string(action), unit});
  // A unit's state read and kept a moment ago (the host name's automatic naming) is
  // read afresh.
  cmdutils::ForgetSharedRuns();
  if (r.error) return Fail(*r.error);
  return {};
}

}  // namespace orvel::edge::osi::service
