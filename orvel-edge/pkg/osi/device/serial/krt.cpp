#include "orvel-edge/pkg/osi/device/serial/krt.h"

#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::serial {
namespace {

// The options of an interface; an interface without an entry offers nothing.
const std::vector<std::string>& Under(const InterfaceOptions& options, const std::string& interface) {
  static const std::vector<std::string> kNone;
  auto it = options.find(interface);
  return it == options.end() ? kNone : it->second;
}

}  // namespace

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto items = fetchQUBTInterfaces();
  if (!items) return Fail(Wrap(items.error(), "failed to get interfaces: {}", items.error()));
  std::vector<Info> out;
  out.reserve(items->size());
  for (const QUBTInterface& item : *items) out.push_back(buildInfo(item));
  return out;
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  auto item = fetchQUBTInterface(name);
  if (!item) return Fail(Wrap(item.error(), "failed to get interface {}: {}", name, item.error()));
  return buildInfo(*item);
}

Result<IOState> KRT3Provider::GetIOStateByName(std::string_view name) const {
  auto item = fetchQUBTInterface(name);
  if (!item) return Fail(Wrap(item.error(), "failed to get interface {}: {}", name, item.error()));
  return peripheral::IOStateOf(item->IOState);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  const Capability& caps = cur->capabilities;
  std::vector<peripheral::SetterCall> calls;
  if (!info.interface.empty()) {
    const std::vector<std::string> options = caps.interfaceOptions.value_or(std::vector<std::string>{});
    if (!peripheral::Contains(options, info.interface)) {
      return Fail(
          peripheral::InvalidOption(ErrBadRequest, "interface", "interfaces", info.interface, info.name, options));
    }
    if (info.interface != cur->interface) calls.push_back({"set_interface", info.interface});
  }
  // The resistors are checked against the interface the port will have.
  const std::string& interface = info.interface.empty() ? cur->interface : info.interface;
  struct Setting {
    std::string_view what, plural, setter;
    const std::string& requested;
    const std::string& current;
    const InterfaceOptions& options;
  } settings[] = {
      {"pull up/down resistor", "pull up/down resistors", "set_pull_up_down", info.pullUpDownResistor,
       cur->pullUpDownResistor, caps.pullUpDownResistorOptions},
      {"terminator", "terminators", "set_terminator", info.terminator, cur->terminator, caps.terminatorOptions},
  };
  for (const Setting& s : settings) {
    if (s.requested.empty()) continue;
    const std::vector<std::string>& options = Under(s.options, interface);
    if (!peripheral::Contains(options, s.requested)) {
      return Fail(peripheral::InvalidOption(ErrBadRequest, s.what, s.plural, s.requested, info.name, options));
    }
    if (s.requested != s.current) calls.push_back({std::string(s.setter), s.requested});
  }
  return peripheral::RunSetters(kTool, info.name, calls);
}

Status KRT3Provider::SetIOStateByName(std::string_view name, const IOState& state) const {
  // Any word reaches the tool, but never one it would take for an option.
  if (!state.state.empty() && state.state != peripheral::kNotAvailable && !validation::ValidateArgName(state.state)) {
    return Fail(Wrap(ErrBadRequest, "{}: invalid iostate {} for {}", ErrBadRequest, state.state, name));
  }
  return peripheral::SetIOState(kTool, name, GetIOStateByName(name), state.state);
}

}  // namespace orvel::edge::osi::serial
