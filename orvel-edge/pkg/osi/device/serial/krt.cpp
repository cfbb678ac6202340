#include "orvel-edge/pkg/osi/device/serial/krt.h"

#include "common/strings.h"
#include "orvel-edge/pkg/osi/device/peripheral/items.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::serial {
namespace {

// A word the tool takes as one plain argument: the characters of the name rule, not
// beginning with "-" (an option to the tool). Its length is the tool's to judge.
bool IsPlainWord(std::string_view word) {
  if (word.starts_with('-')) return false;
  for (char c : word) {
    if (!IsAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<std::vector<Info>> KRT3Provider::GetInfos() const { return peripheral::ReadInfos(fetchQUBTInterfaces, buildInfo); }

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  return peripheral::ReadInfo(fetchQUBTInterface, name, buildInfo);
}

Result<IOState> KRT3Provider::GetIOStateByName(std::string_view name) const {
  return peripheral::ReadIOState(fetchQUBTInterface, name);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  const Capability& caps = cur->capabilities;
  const std::vector<std::string> interfaces = caps.interfaceOptions.value_or(std::vector<std::string>{});
  // The resistors are checked against the interface the port will have.
  const std::string& interface = info.interface.empty() ? cur->interface : info.interface;
  return peripheral::ApplySettings(
      ErrBadRequest, kTool, info.name,
      {{"interface", "interfaces", "set_interface", info.interface, cur->interface, interfaces},
       {"pull up/down resistor", "pull up/down resistors", "set_pull_up_down", info.pullUpDownResistor,
        cur->pullUpDownResistor, peripheral::OptionsUnder(caps.pullUpDownResistorOptions, interface)},
       {"terminator", "terminators", "set_terminator", info.terminator, cur->terminator,
        peripheral::OptionsUnder(caps.terminatorOptions, interface)}});
}

Status KRT3Provider::SetIOStateByName(std::string_view name, const IOState& state) const {
  // Any word reaches the tool, but never one it would take for an option.
  if (!state.state.empty() && state.state != peripheral::kNotAvailable && !IsPlainWord(state.state)) {
    return Fail(Wrap(ErrBadRequest, "{}: invalid iostate {} for {}", ErrBadRequest, state.state, name));
  }
  return peripheral::SetIOState(kTool, name, GetIOStateByName(name), state.state);
}

}  // namespace orvel::edge::osi::serial
