#include "orvel-edge/pkg/osi/device/partition/krt.h"

#include "common/strings.h"
#include "common/sysstat.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/peripheral/items.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::partition {
namespace {

const edgef::Logger kLog("partition");

constexpr std::string_view kDevPrefix = "/dev/";

std::string_view FirstLine(std::string_view text) {
  text = TrimSpace(text);
  return TrimSpace(text.substr(0, text.find('\n')));
}

// The value of the kernel parameter "root=": a whole parameter, not the tail of a longer
// name ("cryptroot=").
std::optional<std::string> RootParameter(std::string_view cmdline) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (!cmdline.empty()) {
    size_t start = cmdline.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    cmdline.remove_prefix(start);
    std::string_view param = cmdline.substr(0, cmdline.find_first_of(kSpace));
    cmdline.remove_prefix(param.size());
    if (param.starts_with("root=") && param.size() > 5) return std::string(param.substr(5));
  }
  return std::nullopt;
}

// The device that a root= value names. Tagged values go to blkid as they are; a value
// without a tag is a file-system UUID, as the kernel's initramfs reads it.
Result<std::string> PartitionOfRootValue(const std::string& value) {
  if (value.starts_with(kDevPrefix) && value.size() > kDevPrefix.size()) return value;
  std::string token = value;
  if (!value.starts_with("UUID=") && !value.starts_with("PARTUUID=") && !value.starts_with("LABEL=")) {
    token = "UUID=" + value;
  }
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(kCommandTimeoutSeconds, {"blkid", "-t", token, "-o", "device"});
  if (r.error) return Fail(Wrap(*r.error, "failed to get system partition: {}, log: {}", *r.error, r.output));
  std::string_view device = FirstLine(r.output);
  if (!device.starts_with(kDevPrefix)) return Fail(Errorf("blkid found no device for {}", token));
  return std::string(device);
}

// A mountinfo field with its octal escapes ("\040" for a blank) decoded.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The source of the file system mounted last at "/" (a later mount hides an earlier).
Result<std::string> RootMountSource() {
  auto text = sysstat::ReadKernelFile(kMountInfoPath);
  if (!text) return Fail(text.error());
  std::optional<std::string> source;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // id parent major:minor root mount-point options [optional...] - type source super
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find(' ', at);
      if (end == std::string_view::npos) end = line.size();
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 5 || Unescape(fields[4]) != "/") continue;
    for (size_t i = 5; i + 2 < fields.size(); ++i) {
      if (fields[i] == "-") {
        source = Unescape(fields[i + 2]);
        break;
      }
    }
  }
  if (!source || !source->starts_with(kDevPrefix)) {
    return Fail(Errorf("cannot find the device of / in {}", kMountInfoPath));
  }
  return *source;
}

Result<std::string> FindSystemPartition() {
  std::string why;
  auto cmdline = sysstat::ReadKernelFile(kCmdlinePath);
  if (!cmdline) {
    why = cmdline.error().message();
  } else if (auto value = RootParameter(*cmdline); !value) {
    why = fmt::format("cannot find root= in {}", kCmdlinePath);
  } else {
    auto part = PartitionOfRootValue(*value);
    if (part) return part;
    why = part.error().message();
  }
  auto source = RootMountSource();
  if (source) return source;
  return Fail(Errorf("{}; {}", why, source.error()));
}

// Fills the usage of a mounted partition; a partition that is not mounted keeps zeros.
Status FillUsage(Info& info) {
  if (!info.mounted.value_or(false)) return {};
  auto u = sysstat::Usage(info.mountpoint);
  if (!u) return Fail(Wrap(u.error(), "failed to get usage for {}: {}", info.name, u.error()));
  info.usage.total = u->total;
  info.usage.free = u->free;
  info.usage.used = u->used;
  info.usage.percent = static_cast<float>(u->used_percent);
  return {};
}

// The system disk for one read; unknown (every partition refused) after a warning. As
// a read of peripheral::ReadInfos it never fails.
Result<std::optional<std::string>> SystemDiskOrWarn() {
  auto disk = FindSystemDisk();
  if (disk) return *disk;
  kLog.Warn("cannot tell the system disk, no partition may be mounted or unmounted: {}", disk.error());
  return std::nullopt;
}

}  // namespace

Result<std::string> FindSystemDisk() {
  auto part = FindSystemPartition();
  if (!part) return Fail(part.error());
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(kCommandTimeoutSeconds, {"lsblk", "-n", "-o", "pkname", *part});
  if (r.error) return Fail(Wrap(*r.error, "failed to get system disk: {}, log: {}", *r.error, r.output));
  // A partition with holders (a mapped device) lists them on further lines.
  std::string_view disk = FirstLine(r.output);
  if (disk.empty()) return Fail(Errorf("cannot find disk for partition {}", *part));
  return std::string(disk);
}

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto out = peripheral::ReadInfos(fetchQUBTInterfaces, SystemDiskOrWarn, buildInfo);
  if (!out) return Fail(out.error());
  for (Info& info : *out) {
    if (auto st = FillUsage(info); !st) return Fail(st.error());
  }
  return out;
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  auto info = peripheral::ReadInfo(fetchQUBTInterface, name, SystemDiskOrWarn, buildInfo);
  if (!info) return Fail(info.error());
  if (auto st = FillUsage(*info); !st) return Fail(st.error());
  return info;
}

Result<Usage> KRT3Provider::GetUsage(std::string_view name) const {
  auto info = GetInfoByName(name);
  if (!info) return Fail(Wrap(info.error(), "failed to get interface {}: {}", name, info.error()));
  if (!info->mounted.value_or(false)) return Usage{};
  // Read again: the record's figures were taken before this call's own reading.
  auto u = sysstat::Usage(info->mountpoint);
  if (!u) return Fail(Wrap(u.error(), "failed to get usage for {}: {}", name, u.error()));
  return Usage{.total = u->total,
               .free = u->free,
               .used = u->used,
               .percent = static_cast<float>(u->used_percent),
               .unit = "B"};
}

Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  if (!info.mounted) return {};
  const std::vector<bool>& options = cur->capabilities.mountedOptions;
  if (std::find(options.begin(), options.end(), *info.mounted) == options.end()) {
    std::vector<std::string> words;
    for (bool o : options) words.push_back(o ? "true" : "false");
    return Fail(peripheral::InvalidOption(ErrBadRequest, "mounted", "mount", *info.mounted ? "true" : "false",
                                          info.name, words));
  }
  if (*info.mounted == cur->mounted.value_or(false)) return {};
  return peripheral::RunSetters(kTool, info.name, {{*info.mounted ? "mount" : "unmount"}});
}

}  // namespace orvel::edge::osi::partition
