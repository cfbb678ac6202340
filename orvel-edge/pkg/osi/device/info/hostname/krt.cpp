#include "orvel-edge/pkg/osi/device/info/hostname/krt.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/jsonread.h"
#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/file/file.h"

namespace orvel::edge::osi::hostname {
namespace {

constexpr int kToolTimeoutSeconds = 10;
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxLabelLength = 63;

cmdutils::ExecResult Systemctl(std::string_view verb) {
  return cmdutils::ExecWithTimeout(kToolTimeoutSeconds, {"systemctl", std::string(verb), std::string(kAutoSyncUnit)});
}

// Whether automatic naming is enabled; a failing query counts as "not enabled".
bool AutoSyncEnabled() { return Systemctl("is-enabled").output.find("enabled") != std::string::npos; }

// The same for a reader: a crowd of readers shares one query in flight.
bool AutoSyncEnabledShared() {
  return cmdutils::ExecSharedWithTimeout(kToolTimeoutSeconds, {"systemctl", "is-enabled", std::string(kAutoSyncUnit)})
             .output.find("enabled") != std::string::npos;
}

// Whether the unit runs; a failing query counts as "active", so that a stop is tried.
bool AutoSyncActive() { return Systemctl("is-active").output.find("inactive") == std::string::npos; }

Status AutoSyncStep(std::string_view verb) {
  cmdutils::ExecResult r = Systemctl(verb);
  if (r.error) return Fail(Wrap(*r.error, "failed to {} auto sync: {}, log: {}", verb, *r.error, r.output));
  return {};
}

Status SwitchAutoSyncOn() {
  const std::string marker = RootPath(kMarkerPath);
  if (std::remove(marker.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("remove {}: {}", marker, ErrnoText(errno)));
  }
  if (!AutoSyncEnabled()) {
    if (auto st = AutoSyncStep("enable"); !st) return st;
  }
  return AutoSyncStep("start");
}

Status SwitchAutoSyncOff() {
  if (AutoSyncActive()) {
    if (auto st = AutoSyncStep("stop"); !st) return st;
  }
  return AutoSyncStep("disable");
}

// The first blank-separated field of a line.
std::string_view FirstField(std::string_view line) {
  line = TrimSpace(line);
  return line.substr(0, line.find_first_of(" \t"));
}

// The kernel's host name. Linux allows HOST_NAME_MAX (64) characters, and gethostname
// needs room for them and the terminating NUL.
Result<std::string> KernelName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return Fail(Errorf("hostname: {}", ErrnoText(errno)));
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

cmdutils::ExecResult Hostnamectl(const std::string& name) {
  return cmdutils::ExecWithTimeout(kToolTimeoutSeconds, {"hostnamectl", "set-hostname", "--", name});
}

Status SetName(const std::string& name) {
  const Result<std::string> old_name = KernelName();
  cmdutils::ExecResult r = Hostnamectl(name);
  if (r.error) return Fail(Wrap(*r.error, "failed to set hostname: {}, log: {}", *r.error, r.output));

  const std::string hosts = RootPath(kHostsPath);
  auto text = file::ReadFile(hosts);
  Status st = text ? Status{} : Fail(Wrap(text.error(), "failed to read /etc/hosts: {}", text.error()));
  if (text) {
    // Replaced whole, in one step, with the mode it had: a reader (or a crash) never
    // sees a half-written file.
    struct stat info {};
    const mode_t mode = ::stat(hosts.c_str(), &info) == 0 ? info.st_mode & 07777 : 0644;
    st = file::WriteFileAtomic(hosts, RewriteHosts(*text, name), mode);
  }
  // The kernel's name and the hosts lines change together: the old name comes back.
  if (!st && old_name && *old_name != name) (void)Hostnamectl(*old_name);
  return st;
}

}  // namespace

nlohmann::ordered_json Info::ToJson() const {
  return {{"name", name}, {"autoSync", autoSync ? nlohmann::ordered_json(*autoSync) : nlohmann::ordered_json(nullptr)}};
}

Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  JsonRecord r(v, "Info");
  r.Field("name", info.name);
  r.Field("autoSync", [&info](const nlohmann::json& m) -> Status {
    if (!m.is_boolean()) return Fail(FieldReadError(JsonTypeName(m), "Info.autoSync", ValueKind::kBool));
    info.autoSync = m.get<bool>();
    return {};
  });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return info;
}

bool IsValidHostname(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  size_t label = 0;  // length of the label so far
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (label == 0 || name[i - 1] == '-') return false;
      label = 0;
    } else if (IsAsciiAlnum(c) || (c == '-' && label > 0)) {
      if (++label > kMaxLabelLength) return false;
    } else {
      return false;
    }
  }
  return label > 0 && name.back() != '-';
}

std::string RewriteHosts(std::string_view hosts, std::string_view name) {
  std::vector<std::string> lines;
  for (;;) {
    size_t nl = hosts.find('\n');
    lines.emplace_back(hosts.substr(0, nl));
    if (nl == std::string_view::npos) break;
    hosts.remove_prefix(nl + 1);
  }
  const std::string v4 = "127.0.1.1 " + std::string(name), v6 = "::1 " + std::string(name);
  bool have_v4 = false, have_v6 = false;
  for (std::string& line : lines) {
    // Exact first fields: a "127.0.1.10" line maps another host and stays.
    std::string_view field = FirstField(line);
    if (!have_v4 && field == "127.0.1.1") {
      line = v4;
      have_v4 = true;
    } else if (!have_v6 && field == "::1") {
      line = v6;
      have_v6 = true;
    }
  }
  if (!have_v4) lines.push_back(v4);
  if (!have_v6) lines.push_back(v6);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<Info> KRT3Provider::GetInfo() const {
  Result<std::string> name = KernelName();
  if (!name) return Fail(name.error());
  return Info{.name = std::move(*name), .autoSync = AutoSyncEnabledShared()};
}

Status KRT3Provider::SetInfo(const Info& info) const {
  // A reader that comes after the change must not get a query that began before it.
  cmdutils::ForgetSharedRunsAtEnd forget;
  if (info.autoSync) {
    if (auto st = *info.autoSync ? SwitchAutoSyncOn() : SwitchAutoSyncOff(); !st) return st;
  }
  if (!info.name.empty()) return SetName(info.name);
  return {};
}

}  // namespace orvel::edge::osi::hostname
