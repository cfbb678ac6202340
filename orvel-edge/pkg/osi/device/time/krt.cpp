/*
 * Answers questions about the clock, the zone and synchronisation, and applies changes by running
 * the system's tools. For reading, DeviceTimezone finds the zone's name and ZoneOffset turns it
 * into an offset for one instant; the zone table and the tools' output are parsed by the mapper.
 * Changes run step by step and end at the first failure, and steps already done are not undone.
 */
#include "orvel-edge/pkg/osi/device/time/krt.h"

#include <unistd.h>

#include <array>
#include <chrono>

#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/pkg/osi/device/time/krt_cmd.h"
#include "orvel-edge/pkg/osi/device/time/krt_mapper.h"

namespace orvel::edge::osi::time {
namespace {

std::chrono::sys_seconds Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The zone named by the link's target, "" when there is no link or no name in it.
std::string ZoneFromLocaltimeLink() {
  const std::string link = RootPath(kLocaltimePath);
  std::string target(4096, '\0');
  // readlink returns the raw target without a terminating zero, so the count it gives sets the
  // length below. It fails on a plain file, which leaves the choice to /etc/timezone.
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return "";
  target.resize(static_cast<size_t>(n));
  constexpr std::string_view kMarker = "zoneinfo/";
  // For "../usr/share/zoneinfo/Asia/Tokyo" the marker is found at 13 and is 9 long, so the name
  // starts at 22: "Asia/Tokyo".
  size_t at = target.rfind(kMarker);
  if (at == std::string::npos) return "";
  return target.substr(at + kMarker.size());
}

// The tool's failure as the messages quote it: its output, or why it did not run.
std::string FailureText(const ToolRun& run) { return run.output.empty() ? run.error->message() : run.output; }

}  // namespace

// The link wins whenever it yields a name; the file is read only when it yields none. The name is
// not checked here, so callers must expect ZoneOffset to refuse it.
Result<std::string> DeviceTimezone() {
  std::string name = ZoneFromLocaltimeLink();
  if (name.empty()) {
    // The file names one zone; anything longer than this is not a zone name.
    auto content = file::ReadFile(RootPath(kTimezonePath), 64 * 1024);
    if (!content) return Fail(Error::New("could not determine timezone from /etc/localtime or /etc/timezone"));
    name = TrimSpace(*content);
  }
  if (name.empty()) return Fail(Error::New("could not determine timezone"));
  return name;
}

Result<Info> KRTProvider::GetInfo() const {
  auto name = DeviceTimezone();
  if (!name) return Fail(name.error());
  // One instant serves both texts and the offset lookup, so they cannot fall on different sides of
  // a second or of a daylight-saving change.
  const auto now = Now();
  auto offset = ZoneOffset(*name, now);
  if (!offset) return Fail(offset.error());
  return Info{.timeUTC = TimeRFC3339(now), .timeLocal = TimeRFC3339(now, *offset), .timezone = *name};
}

Result<std::vector<ZoneEntity>> KRTProvider::GetTimezones() const {
  auto table = file::ReadFile(RootPath(kZoneTablePath));
  if (!table) return Fail(Wrap(table.error(), "failed to read timezone info: {}", table.error()));
  return ParseZoneTable(*table, Now());
}

TimesyncInfo KRTProvider::GetTimesyncInfo() const {
  const ToolRun tracking = RunChronycTracking();
  // The output counts only when chronyc exited with status 0; a failed run reads as not
  // synchronised without being parsed.
  return {.autoTimesync = IsAutoTimesync(),
          .autoTimesyncMethod = std::string(kAutoTimesyncMethod),
          .synchronized = tracking.ok() && IsSynchronized(tracking.output)};
}

Status KRTProvider::SetInfo(const Info& info) const {
  // A zone that could never be set must not cost the device its clock setting first.
  if (!info.timezone.empty()) {
    if (auto st = CheckTimezone(info.timezone); !st) return st;
  }
  if (!info.timeUTC.empty()) {
    const ToolRun run = RunDate(info.timeUTC);
    // RunDate discards the tool's output, so the error itself is quoted here, not FailureText.
    if (!run.ok()) return Fail(Wrap(*run.error, "failed to set time: {}", *run.error));
  }
  if (!info.timezone.empty()) {
    const ToolRun run = RunTimedatectlSetTimezone(info.timezone);
    if (!run.ok()) {
      // The prefix is put on twice to give the message krt.h promises. By now a requested time has
      // been set, and it stays.
      Error cause = Wrap(*run.error, "failed to set timezone: {}", FailureText(run));
      return Fail(Wrap(cause, "failed to set timezone: {}", cause));
    }
  }
  return {};
}

Status KRTProvider::SetAutoTimesync(bool on) const {
  using Steps = std::array<std::string_view, 2>;
  // "enable" and "disable" only decide about the next boot, "start" and "stop" act now, so both
  // steps are needed. If "disable" fails, the running service is not stopped.
  for (std::string_view verb : on ? Steps{"enable", "start"} : Steps{"disable", "stop"}) {
    const ToolRun run = RunSystemctl(verb);
    if (!run.ok()) return Fail(Wrap(*run.error, "failed to {} chrony: {}", verb, FailureText(run)));
  }
  return {};
}

// Tells whether the unit is running, not whether it is enabled: an enabled but stopped unit gives
// false, as does a run that fails.
bool KRTProvider::IsAutoTimesync() const { return RunSystemctl("is-active").ok(); }

}  // namespace orvel::edge::osi::time
