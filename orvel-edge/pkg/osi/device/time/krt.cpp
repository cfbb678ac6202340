#include "orvel-edge/pkg/osi/device/time/krt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>

#include <date/tz.h>

#include "common/text_forms.h"
#include "common/root.h"
#include "common/strings.h"

namespace orvel::edge::osi::time {
namespace {

// The zone named by the link's target, "" when there is no link or no name in it.
std::string ZoneFromLocaltimeLink() {
  const std::string link = RootPath(kLocaltimePath);
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return "";
  target.resize(static_cast<size_t>(n));
  constexpr std::string_view kMarker = "zoneinfo/";
  size_t at = target.rfind(kMarker);
  if (at == std::string::npos) return "";
  return target.substr(at + kMarker.size());
}

// The whole file, or nullopt when it cannot be read (missing, a directory, ...).
std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file names one zone; anything this long is not a zone name.
    if (out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"timeUTC", info.timeUTC}, {"timeLocal", info.timeLocal}, {"timezone", info.timezone}};
}

Result<std::string> DeviceTimezone() {
  std::string name = ZoneFromLocaltimeLink();
  if (name.empty()) {
    auto content = ReadSmallFile(RootPath(kTimezonePath));
    if (!content) return Fail(Error::New("could not determine timezone from /etc/localtime or /etc/timezone"));
    name = TrimSpace(*content);
  }
  if (name.empty()) return Fail(Error::New("could not determine timezone"));
  return name;
}

Result<Info> KRTProvider::GetInfo() const {
  auto name = DeviceTimezone();
  if (!name) return Fail(name.error());

  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(*name);
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (zone == nullptr) {
    Error cause = Errorf("unknown time zone {}", *name);
    return Fail(Wrap(cause, "failed to load timezone location '{}': {}", *name, cause));
  }

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const date::sys_info at = zone->get_info(now);
  return Info{.timeUTC = TimeRFC3339(now),
              .timeLocal = TimeRFC3339(now, at.offset),
              .timezone = *name};
}

}  // namespace orvel::edge::osi::time
