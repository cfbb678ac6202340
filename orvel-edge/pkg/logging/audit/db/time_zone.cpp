/*
 * Reads the device's zone name from system files and turns a zone name into UTC offsets. An
 * unknown name is an error when reading the device's zone, but only a cause to fall back when
 * building a display zone.
 */
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"

#include <date/tz.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/root.h"

namespace orvel::edge::audit::db {
namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The date library throws for a name it can't find; both callers test for nullptr instead.
const date::time_zone* Locate(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Result<std::string> DeviceZoneName() {
  std::string name;
  bool found = false;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(RootPath("/etc/localtime"), ec);
  const std::string marker = "zoneinfo/";
  if (!ec) {
    const std::string t = target.string();
    // A target "/usr/share/zoneinfo/Asia/Taipei" gives "Asia/Taipei". A target ending right after
    // the marker still counts as found, so it ends in the empty-name error without reading the
    // second file.
    if (auto pos = t.rfind(marker); pos != std::string::npos) {
      name = t.substr(pos + marker.size());
      found = true;
    }
  }
  if (!found) {
    std::ifstream in(RootPath("/etc/timezone"));
    if (!in) return Fail(Error::New("could not determine timezone from /etc/localtime or /etc/timezone"));
    std::ostringstream text;
    text << in.rdbuf();
    name = Trim(text.str());
  }
  if (name.empty()) return Fail(Error::New("could not determine timezone"));
  if (Locate(name) == nullptr) {
    Error cause = Errorf("unknown time zone {}", name);
    return Fail(Wrap(cause, "failed to load timezone location '{}': {}", name, cause));
  }
  return name;
}

DisplayZone DisplayZone::Named(std::string_view name) {
  DisplayZone z;
  if (name.empty()) return z;
  z.zone_ = Locate(name);
  if (z.zone_ == nullptr) {
    try {
      z.zone_ = date::current_zone();
    } catch (const std::exception&) {
      z.zone_ = nullptr;  // no local zone either: UTC
    }
  }
  return z;
}

std::chrono::seconds DisplayZone::OffsetAt(models::SysNanos t) const {
  if (zone_ == nullptr) return std::chrono::seconds(0);
  // Rounds down, not toward zero: half a second before 1970 becomes second -1, so an instant just
  // before an offset change keeps the earlier offset.
  return zone_->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
}

}  // namespace orvel::edge::audit::db
