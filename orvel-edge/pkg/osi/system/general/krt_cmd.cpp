/*
 * Hands both commands to the runner as argument lists, so a program path containing spaces stays
 * one argument.
 */
#include "orvel-edge/pkg/osi/system/general/krt_cmd.h"

namespace orvel::edge::osi::general {

cmdutils::ExecResult RunReboot() { return cmdutils::ExecWithContext(Context(), {"reboot"}); }

cmdutils::ExecResult RunProgram(const Context& ctx, const std::string& dir, const std::string& program) {
  return cmdutils::ExecWithContextIn(ctx, dir, {program});
}

}  // namespace orvel::edge::osi::general
