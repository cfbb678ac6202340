/*
 * Answers questions about packages and carries out upgrades by running Debian's tools through the
 * krt_cmd functions and handing their output to the krt_mapper parsers. A run's error is looked at
 * before its output is parsed, and a failure carries that output as its log. The configured
 * sources are the exception: they are read straight from the files of the sources directory.
 * Listings are all or nothing, so one failing file or package query fails the whole call.
 */
#include "orvel-edge/pkg/osi/system/upgrade/online/krt.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/krt_cmd.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/krt_mapper.h"

namespace orvel::edge::osi::online {
namespace {

// The failure of a run: "<what>: <runner's error>, log: <output>".
Error RunFailure(std::string_view what, const cmdutils::ExecResult& r) {
  // The runner's error goes in twice, as the wrapped cause and as text for the message. It is
  // dereferenced unchecked, so call this only when r.error is set.
  return Wrap(*r.error, "{}: {}, log: {}", what, *r.error, r.output);
}

// The package that apt's output says it cannot find ("E: Unable to locate package X").
std::optional<std::string> UnknownPackage(std::string_view output) {
  constexpr std::string_view kUnableToLocate = "E: Unable to locate package ";
  for (size_t start = 0; start < output.size();) {
    // The last line may lack a line feed; min then turns npos into the output's size, and the next
    // start lies past the end and stops the loop.
    const size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = TrimSpace(output.substr(start, end - start));
    // The first such line wins: "E: Unable to locate package nosuch" gives "nosuch". Any other
    // wording gives nullopt, and UpgradeDry then reports the general failure with the log.
    if (line.starts_with(kUnableToLocate)) return std::string(TrimSpace(line.substr(kUnableToLocate.size())));
    start = end + 1;
  }
  return std::nullopt;
}

// The names of a directory's entries in byte order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Errorf("open {}: {}", dir, ErrnoText(errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved at once, because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Errorf("readdirent {}: {}", dir, ErrnoText(err)));
  // readdir promises no order; sorting keeps the order of GetSources repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The type of a task's user data in the words of the error message.
std::string_view TypeName(const task_manager::UserData& ud) {
  if (!ud.has_value()) return "<nil>";
  if (ud.Get<std::string>() != nullptr) return "string";
  return "unknown";
}

}  // namespace

Result<Sources> ParseSource(const std::string& path) {
  // The read comes before the check of the name, so an unreadable entry reports its read error
  // even when its suffix is unsupported.
  auto content = file::ReadFile(path);
  if (!content) return Fail(content.error());
  if (path.ends_with(".list")) return ParseSourceList(*content);
  if (path.ends_with(".sources")) return ParseSourceDeb822(*content);
  return Fail(Error::New("unknown source file format"));
}

Result<Packages> KRTProvider::GetPackages() const {
  cmdutils::ExecResult r = RunDpkgQuery();
  if (r.error) return Fail(RunFailure("failed to get packages", r));
  return ParsePackages(r.output);
}

Result<Sources> KRTProvider::GetSources() const {
  const std::string dir = RootPath(kSourcesDir);
  auto names = ReadDirNames(dir);
  if (!names) return Fail(names.error());
  Sources all;
  for (const std::string& name : *names) {
    auto sources = ParseSource(dir + "/" + name);
    // A stray entry such as "x.list.save" ends the call here with the format error, and the
    // sources gathered so far are dropped.
    if (!sources) return Fail(sources.error());
    all.insert(all.end(), sources->begin(), sources->end());
  }
  return all;
}

Result<UpgradablePackages> KRTProvider::GetUpgradePackages() const {
  cmdutils::ExecResult r = RunAptListUpgradable();
  if (r.error) return Fail(RunFailure("failed to get upgrade packages", r));
  UpgradablePackages packages = ParseUpgradableList(r.output);
  for (UpgradablePackage& p : packages) {
    // One run per package, each with its own limit of 10 seconds, so 30 packages may take up to
    // 300. The new version is asked for, so size and description belong to what would be
    // installed.
    cmdutils::ExecResult info = RunAptCacheShow(p.name, p.newVersion);
    if (info.error) return Fail(RunFailure("failed to get package info", info));
    ApplyPackageInfo(info.output, p);
  }
  std::stable_sort(packages.begin(), packages.end(),
                   [](const UpgradablePackage& a, const UpgradablePackage& b) { return a.name < b.name; });
  return packages;
}

Status KRTProvider::Update() const {
  cmdutils::ExecResult r = RunAptGetUpdate();
  if (r.error) return Fail(RunFailure("failed to update packages", r));
  return {};
}

task_manager::TaskOutput KRTProvider::Upgrade(const Context& ctx, const task_manager::UserData& userdata) const {
  // Null means missing user data or another type; an empty vector is valid and upgrades
  // everything.
  const auto* names = userdata.Get<std::vector<std::string>>();
  if (names == nullptr) return {"", Errorf("invalid userdata type: {}", TypeName(userdata))};
  cmdutils::ExecResult r = RunAptUpgrade(ctx, *names);
  // The packages of the version tool or the boot manager may have been among them.
  imageinfo::ForgetKeptImage();
  // The kept image is forgotten before this check, since a failing run may already have replaced
  // some packages.
  if (r.error) return {r.output, Wrap(*r.error, "failed to upgrade packages: {}", *r.error)};
  return {r.output, std::nullopt};
}

Result<UpgradablePackages> KRTProvider::UpgradeDry(const std::vector<std::string>& names) const {
  cmdutils::ExecResult r = RunAptGetDryRun(names);
  if (r.error) {
    if (auto unknown = UnknownPackage(r.output)) {
      return Fail(Error::Wrapping(fmt::format("package {} not found", Quote(*unknown)), ErrUnknownPackage));
    }
    return Fail(RunFailure("failed to upgrade dry run", r));
  }
  return ParseDryRun(r.output);
}

}  // namespace orvel::edge::osi::online
