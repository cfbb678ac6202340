/*
 * Merges the allow-list files into one sorted vector of unit names without duplicates and gates
 * the work on units by it: a name must be in that vector and be known to systemd before its state
 * is read or changed. ReadAllowList feeds KRTProvider::AllowList, whose names go to BuildInfo for
 * systemd's answers. SetInfo takes the same path, then runs just the actions by which the wanted
 * state differs from the one it has read.
 */
#include "orvel-edge/pkg/osi/system/service/krt.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/pkg/osi/system/service/krt_cmd.h"

namespace orvel::edge::osi::service {
namespace {

// Leaves `out` untouched on failure; a null is no boolean and would be refused here as well.
Status ReadOptionalBool(const nlohmann::json& m, std::string_view field, std::optional<bool>& out) {
  if (!m.is_boolean()) return Fail(FieldReadError(JsonTypeName(m), fmt::format("Info.{}", field), ValueKind::kBool));
  out = m.get<bool>();
  return {};
}

// The drop-in files of `dir` that count: not directories, names ending in ".list".
Result<std::vector<std::string>> DropInFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Errorf("open {}: {}", dir, ErrnoText(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The suffix test is case-sensitive and looks at the end alone: "a.list" counts, "a.LIST" and
    // "a.list.bak" do not.
    if (name == "." || name == ".." || !name.ends_with(".list")) continue;
    // The entry itself decides, as listed: a link to a directory is read, and fails.
    struct stat st{};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(path);
  }
  // readdir returns null both at the end and on failure, and errno tells which; it is copied
  // before closedir can overwrite it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Errorf("readdirent {}: {}", dir, ErrnoText(err)));
  // readdir promises no order; sorting fixes which file is read first, and so which one's error is
  // reported when several fail.
  std::sort(names.begin(), names.end());
  return names;
}

// The state of `info` as systemd reports it now.
Result<Info> BuildInfo(const std::string& name) {
  // Three separate systemctl runs, so a unit changing meanwhile may give a mixed record. A failing
  // state query reads as false; a failing description query fails the record.
  Info info{.name = name};
  info.active = UnitActive(name);
  info.enabled = UnitEnabled(name);
  auto description = UnitDescription(name);
  if (!description) return Fail(Wrap(description.error(), "failed to get description: {}", description.error()));
  info.description = std::move(*description);
  return info;
}

}  // namespace

nlohmann::ordered_json Info::ToJson() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["description"] = description;
  j["active"] = active ? nlohmann::ordered_json(*active) : nlohmann::ordered_json();
  j["enabled"] = enabled ? nlohmann::ordered_json(*enabled) : nlohmann::ordered_json();
  return j;
}

// "description" is not read, so a request that carries one is accepted and the text dropped.
Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  JsonRecord r(v, "Info");
  r.Field("name", info.name);
  r.Field("active", [&info](const nlohmann::json& m) { return ReadOptionalBool(m, "active", info.active); });
  r.Field("enabled", [&info](const nlohmann::json& m) { return ReadOptionalBool(m, "enabled", info.enabled); });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return info;
}

std::vector<std::string> ParseAllowList(std::string_view content) {
  std::vector<std::string> names;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    const std::string_view line = TrimSpace(content.substr(0, nl));
    // A last line without a line feed has to empty `content` here: npos + 1 wraps to 0, and the
    // loop would never end.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    names.emplace_back(line);
  }
  return names;
}

Result<std::vector<std::string>> ReadAllowList(const std::string& config_path, const std::string& custom_path) {
  std::vector<std::string> files;
  struct stat st{};
  if (::stat(config_path.c_str(), &st) == 0) files.push_back(config_path);
  // Existence alone is tested, so a plain file at this path gets through and then fails in
  // opendir.
  if (::stat(custom_path.c_str(), &st) == 0) {
    auto dropins = DropInFiles(custom_path);
    if (!dropins) return Fail(dropins.error());
    files.insert(files.end(), dropins->begin(), dropins->end());
  }

  std::vector<std::string> names;
  for (const std::string& path : files) {
    auto content = file::ReadFile(path);
    if (!content) return Fail(content.error());
    auto listed = ParseAllowList(*content);
    names.insert(names.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  std::sort(names.begin(), names.end());
  // std::unique drops neighbouring duplicates only, hence the sort before it; the binary searches
  // below need that order too.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

KRTProvider::KRTProvider(std::string config_path, std::string custom_path)
    : config_path_(std::move(config_path)), custom_path_(std::move(custom_path)) {}

Result<std::vector<std::string>> KRTProvider::AllowList() const {
  auto names = ReadAllowList(config_path_, custom_path_);
  if (!names) return Fail(Wrap(names.error(), "failed to get services: {}", names.error()));
  return names;
}

Result<std::vector<Info>> KRTProvider::GetInfos() const {
  auto names = AllowList();
  if (!names) return Fail(names.error());
  std::vector<Info> infos;
  for (const std::string& name : *names) {
    if (!UnitExists(name)) continue;
    auto info = BuildInfo(name);
    if (!info) return Fail(Wrap(info.error(), "failed to build info for service {}: {}", name, info.error()));
    infos.push_back(std::move(*info));
  }
  return infos;
}

Result<Info> KRTProvider::GetInfoByName(const std::string& name) const {
  if (name.empty()) return Fail(Error::New("service name cannot be empty"));
  auto names = AllowList();
  if (!names) return Fail(names.error());
  // Names compare byte for byte, so "ssh.service" is refused when the list says "ssh". An unlisted
  // name is refused before any systemctl run.
  if (!std::binary_search(names->begin(), names->end(), name))
    return Fail(Wrap(ErrServiceNotFound, "service {} not found", name));
  if (!UnitExists(name)) return Fail(Wrap(ErrServiceNotFound, "service {} not found", name));
  auto info = BuildInfo(name);
  if (!info) return Fail(Wrap(info.error(), "failed to build info for service {}: {}", name, info.error()));
  return info;
}

Status KRTProvider::SetInfo(const Info& info) const {
  if (info.name.empty()) return Fail(Error::New("service name cannot be empty"));
  auto names = AllowList();
  if (!names) return Fail(names.error());
  if (!std::binary_search(names->begin(), names->end(), info.name)) {
    return Fail(Wrap(ErrServiceNotFound, "service {} not found", info.name));
  }
  if (!UnitExists(info.name)) return Fail(Wrap(ErrServiceNotFound, "service {} does not exist", info.name));
  auto current = BuildInfo(info.name);
  if (!current) return Fail(Wrap(current.error(), "failed to get current state: {}", current.error()));

  std::vector<std::string_view> actions;
  // The presence test must come first: an absent wish also compares unequal to the current state
  // and would then be dereferenced. For a disabled, stopped unit with both wished true, `actions`
  // becomes {"enable", "start"}; with enabled absent it is {"start"}.
  if (info.enabled && info.enabled != current->enabled) actions.push_back(*info.enabled ? "enable" : "disable");
  if (info.active && info.active != current->active) actions.push_back(*info.active ? "start" : "stop");
  for (std::string_view action : actions) {
    if (auto st = ChangeUnit(action, info.name); !st) {
      return Fail(Wrap(st.error(), "failed to {} service {}: {}", action, info.name, st.error()));
    }
  }
  return {};
}

}  // namespace orvel::edge::osi::service
