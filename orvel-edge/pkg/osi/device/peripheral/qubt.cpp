/*
 * Runs one change of one item, with the name checked before any process starts and the runner's
 * error kept as the cause.
 */
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::peripheral {

Status ConfigureQUBTInterface(std::string_view tool, std::string_view name, const std::vector<std::string>& args) {
  if (auto st = validation::ValidateArgName(name); !st) return st;
  // The order is program, kind, item, then args, as in ov-interface-mgmt can CAN1 set_terminator
  // enabled.
  std::vector<std::string> cmd = {std::string(kProgram), std::string(tool), std::string(name)};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(kCommandTimeoutSeconds, cmd);
  if (r.error) return Fail(Wrap(*r.error, "failed to configure QUBT interface: {}, log: {}", *r.error, r.output));
  return {};
}

}  // namespace orvel::edge::osi::peripheral
