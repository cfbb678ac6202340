/*
 * Reads disk records through the shared peripheral helpers, changes their settings, and derives
 * eMMC wear from udevadm and a sysfs file. The record reads pass buildInfo to the helper, and
 * buildInfo calls getHealth, so reading an eMMC disk can also run udevadm. SetInfo goes through
 * the same path because it reads the record first, while the I/O state calls build no record and
 * skip the health lookup.
 */
#include "orvel-edge/pkg/osi/device/disk/krt.h"

#include "common/strings.h"
#include "common/sysstat.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/peripheral/items.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::disk {
namespace {

// The views point into `text`, so its storage must outlive them. Runs of whitespace count as one
// separator: "0x05\t0x0B\n" gives two fields, and blank text gives none.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (size_t at = text.find_first_not_of(kSpace); at != std::string_view::npos;
       at = text.find_first_not_of(kSpace, at)) {
    size_t end = text.find_first_of(kSpace, at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The card's directory in sysfs from udevadm's properties ("" when there is none).
std::string DevPath(std::string_view properties) {
  while (!properties.empty()) {
    std::string_view line = properties.substr(0, properties.find('\n'));
    // The last line may have no line feed, so size() + 1 can pass the end; the cap keeps
    // remove_prefix within its precondition.
    properties.remove_prefix(std::min(properties.size(), line.size() + 1));
    if (!line.starts_with("DEVPATH=")) continue;
    std::string_view value = line.substr(8);
    value = TrimSpace(value.substr(0, value.find('=')));
    // The block device's own directory lies below the card's.
    if (size_t block = value.find("/block"); block != std::string_view::npos) value = value.substr(0, block);
    // The first DEVPATH line settles the answer even when its value is blank; later ones are not
    // consulted.
    return std::string(value);
  }
  return "";
}

}  // namespace

HealthType getHealth(std::string_view name, std::string_view device) {
  if (name.empty() || device.empty() || device == peripheral::kNotAvailable) return {};
  if (name.find("eMMC") == std::string_view::npos) return {};
  return getEMMCHealth(device);
}

HealthType getEMMCHealth(std::string_view device) {
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(
      kCommandTimeoutSeconds, {"udevadm", "info", "--query=property", "--name=" + std::string(device)});
  if (r.error) return {};
  const std::string devpath = DevPath(r.output);
  if (devpath.empty()) return {};
  auto text = sysstat::ReadKernelFile(fmt::format("/sys/{}/life_time", devpath));
  if (!text) return {};
  std::string_view content = *text;
  while (content.ends_with('\n')) content.remove_suffix(1);
  const std::vector<std::string_view> fields = Fields(content);
  if (fields.size() < 2) return {};
  // This views `text`, which lives until the return, where the result takes its own string copies.
  const std::string_view code = fields[1];
  const LifeTimeEntry* match = nullptr;
  for (const LifeTimeEntry& e : emmcLifeTimeTable) {
    if (e.key == code) {
      match = &e;
      break;
    }
    // Only the first partial match is kept: for "0x0B0x03" the entry "0x03" is reached before
    // "0x0B", so the result is "20-30%".
    if (match == nullptr && code.find(e.key) != std::string_view::npos) match = &e;
  }
  if (match == nullptr) return {};
  return {.supported = true, .status = std::string(match->status), .lifetimeUsed = std::string(match->lifetimeUsed)};
}

Result<std::vector<Info>> KRT3Provider::GetInfos() const { return peripheral::ReadInfos(fetchQUBTInterfaces, buildInfo); }

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  return peripheral::ReadInfo(fetchQUBTInterface, name, buildInfo);
}

Result<IOState> KRT3Provider::GetIOStateByName(std::string_view name) const {
  return peripheral::ReadIOState(fetchQUBTInterface, name);
}

// The fresh read supplies both the present setting and the permitted values, so the choices come
// from the device and not from the caller's `info.capabilities`.
Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  return peripheral::ApplySettings(ErrBadRequest, kTool, info.name,
                                   {{"automount setting", "settings", "set_automount", info.automountSetting,
                                     cur->automountSetting, cur->capabilities.automountSettings}});
}

Status KRT3Provider::SetIOStateByName(std::string_view name, const IOState& state) const {
  // The current state is passed on as an unopened Result, leaving a failed read to the helper.
  return peripheral::SetIOState(kTool, name, GetIOStateByName(name), state.state);
}

}  // namespace orvel::edge::osi::disk
