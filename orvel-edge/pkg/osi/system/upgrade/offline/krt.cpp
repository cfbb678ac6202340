/*
 * Runs the software updater and translates between its JSON and the records of the offline upgrade
 * interface. GetReleaseInfo joins two of the updater's reports, the packs' releases and their
 * states, in buildInfo. Upload places both files in a work directory with saveFile and has the
 * updater take them in, which a client must do before there is a release to pass to Upgrade or
 * RefreshUpgrade. Those two run under the task's context and drop the kept image information
 * afterwards.
 */
#include "orvel-edge/pkg/osi/system/upgrade/offline/krt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/jsonread.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"

namespace orvel::edge::osi::offline {
namespace {

// Limit for the queries show, status and list, each run on its own; GetReleaseInfo makes two and
// so can take twice as long.
constexpr int kReadTimeoutSeconds = 10;
// Limit for one configure run. Upload makes two, so it may wait up to 1200 seconds in all.
constexpr int kConfigureTimeoutSeconds = 600;

std::string Updater() { return RootPath(kUpdaterPath); }

// A member that is a list of texts or null; null and absent stay nullopt.
std::function<Status(const nlohmann::json&)> TextListField(TextList& out, std::string_view record,
                                                           std::string_view name) {
  // `out` is held by reference and the two names as views, so all three must outlive the returned
  // reader. The callers pass string literals and members of the record being filled.
  return [&out, record, name](const nlohmann::json& m) -> Status {
    // The expected kind depends on where the fault lies: a text in place of the list is reported
    // against a list of texts, while the 7 in ["a", 7] is reported against a text.
    auto fail = [&](const nlohmann::json& v) {
      return Fail(FieldReadError(JsonTypeName(v), fmt::format("{}.{}", record, name),
                                 m.is_array() ? ValueKind::kText : ValueKind::kTextList));
    };
    if (!m.is_array()) return fail(m);
    // Collected apart and moved over at the end, so a bad element leaves `out` untouched.
    std::vector<std::string> items;
    for (const auto& e : m) {
      // A null element becomes an empty text and keeps its place: ["a", null] gives "a" and "".
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        return fail(e);
      }
    }
    out = std::move(items);
    return {};
  };
}

// Keeps an absent list apart from an empty one: nullopt becomes null, an empty vector becomes [].
nlohmann::ordered_json ListJson(const TextList& l) {
  if (!l) return nullptr;
  return nlohmann::ordered_json(*l);
}

// Moves the spooled upload into place, or copies it when it lies on another file
// system (`saveFile`).
Status saveFile(const UploadedFile& part, const std::string& path) {
  // A successful rename takes the spooled file away, whereas the copy below leaves it in place.
  // Any rename error leads to the copy, so a missing source is reported by the open that follows.
  if (::rename(part.path.c_str(), path.c_str()) == 0) return {};
  UniqueFd src(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) {
    Error cause = PathError("open", part.path, errno);
    return Fail(Wrap(cause, "opening source file: {}", cause));
  }
  // A file already at the target is emptied first, so no old bytes remain behind a shorter new
  // file.
  UniqueFd dst(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!dst.valid()) {
    Error cause = PathError("open", path, errno);
    return Fail(Wrap(cause, "creating target file: {}", cause));
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    // A signal interrupted the read before any data came; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error cause = PathError("read", part.path, errno);
      return Fail(Wrap(cause, "copying file to {}: {}", path, cause));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the `n` bytes just read are written.
    if (int err = WriteAll(dst.get(), {buf.data(), static_cast<size_t>(n)}); err != 0) {
      Error cause = PathError("write", path, err);
      return Fail(Wrap(cause, "copying file to {}: {}", path, cause));
    }
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (int err = dst.Close(); err != 0) {
    Error cause = PathError("close", path, err);
    return Fail(Wrap(cause, "copying file to {}: {}", path, cause));
  }
  return {};
}

// `configurePDWPack`.
Status configurePDWPack(const std::string& pack, const std::string& signature) {
  // The updater's output goes into the error text, as Status has no other place for a log.
  cmdutils::ExecResult r =
      cmdutils::ExecWithTimeout(kConfigureTimeoutSeconds, {Updater(), "configure", "-p", pack, "-s", signature,
                                                           "--no-progress"});
  if (r.error) return Fail(Wrap(*r.error, "failed to configure PDW pack: {}, log: {}", *r.error, r.output));
  return {};
}

}  // namespace

// ordered_json keeps the keys in the order written here, so moving a line changes the output.
nlohmann::ordered_json ToJson(const Package& p) {
  return {{"name", p.Name},
          {"architecture", p.Architecture},
          {"version", p.Version},
          {"newVersion", p.NewVersion},
          {"status", p.Status}};
}

nlohmann::ordered_json ToJson(const Release& r) {
  return {{"version", r.version},
          {"builddate", r.builddate},
          {"availableModels", ListJson(r.availableModels)},
          {"status",
           {{"upgradeAvailable", r.status.UpgradeAvaiable}, {"refreshUpgradeAvailable", r.status.RefreshUpgrade}}},
          {"changelog",
           {{"added", ListJson(r.changelog.added)},
            {"changed", ListJson(r.changelog.changed)},
            {"removed", ListJson(r.changelog.removed)},
            {"fixed", ListJson(r.changelog.fixed)},
            {"security", ListJson(r.changelog.security)},
            {"deprecated", ListJson(r.changelog.deprecated)}}}};
}

nlohmann::ordered_json ToJson(const ReleaseInfo& info) {
  // Made an array explicitly: a default value would be written as null when there are no releases,
  // not as [].
  nlohmann::ordered_json releases = nlohmann::ordered_json::array();
  for (const Release& r : info.release) releases.push_back(ToJson(r));
  return {{"productSeries", info.productSeries}, {"optionCode", info.optionCode}, {"release", std::move(releases)}};
}

// The nested changelog is read as a record of its own, so its errors name PDWChangelog and not
// PDWRelease.
Status ReadJson(const nlohmann::json& v, PDWRelease& out) {
  return JsonRecord(v, "PDWRelease")
      .Field("version", out.Version)
      .Field("builddate", out.BuildDate)
      .Field("availableModels", TextListField(out.AvailableModels, "PDWRelease", "availableModels"))
      .Field("changelog",
             [&out](const nlohmann::json& m) -> Status {
               PDWChangelog& c = out.Changelog;
               return JsonRecord(m, "PDWChangelog")
                   .Field("added", TextListField(c.Added, "PDWChangelog", "added"))
                   .Field("changed", TextListField(c.Changed, "PDWChangelog", "changed"))
                   .Field("deprecated", TextListField(c.Deprecated, "PDWChangelog", "deprecated"))
                   .Field("removed", TextListField(c.Removed, "PDWChangelog", "removed"))
                   .Field("fixed", TextListField(c.Fixed, "PDWChangelog", "fixed"))
                   .Field("security", TextListField(c.Security, "PDWChangelog", "security"))
                   .Finish();
             })
      .Finish();
}

Status ReadJson(const nlohmann::json& v, PDWPackInfo& out) {
  return JsonRecord(v, "PDWPackInfo")
      .Field("productSeries", out.ProductSeries)
      .Field("optionCode", out.OptionCode)
      .Field("release", [&out](const nlohmann::json& m) { return cmdutils::ReadJson(m, out.Releases); })
      .Finish();
}

// buildInfo uses only the version, the local state and the refresh state; the other members are
// read but go no further. A wrong type in one of them still fails the read.
Status ReadJson(const nlohmann::json& v, PDWPackStatus& out) {
  return JsonRecord(v, "PDWPackStatus")
      .Field("version", out.Version)
      .Field("upgradeLocalState", out.UpgradeLocalState)
      .Field("upgradeRemoteState", out.UpgradeRemoteState)
      .Field("refreshUpgradeState", out.RefreshUpgradeState)
      .Field("upgradeLocalUpgradePackType", out.UpgradeLocalUpgradePackType)
      .Field("upgradeLocalReferenceVersion", out.UpgradeLocalReferenceVersion)
      .Field("upgradeLocalReferenceBuilddate", out.UpgradeLocalReferenceBuilddate)
      .Finish();
}

// Takes the same five keys that ToJson writes, so a package goes out under the names the updater
// used.
Status ReadJson(const nlohmann::json& v, Package& out) {
  return JsonRecord(v, "Package")
      .Field("name", out.Name)
      .Field("architecture", out.Architecture)
      .Field("version", out.Version)
      .Field("newVersion", out.NewVersion)
      .Field("status", out.Status)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, UpgradeRequest& out) {
  return JsonRecord(v, "UpgradeRequest").Field("version", out.version).Field("failback", out.failback).Finish();
}

Status ReadJson(const nlohmann::json& v, RefreshUpgradeRequest& out) {
  return JsonRecord(v, "RefreshUpgradeRequest").Field("version", out.version).Finish();
}

// Joins the two reports by version and keeps the pack's release order. With releases 1.4.0 and
// 1.5.0 and a status for 1.5.0 alone, 1.4.0 is still listed, with both flags false. A status whose
// version is not in the pack is dropped.
ReleaseInfo buildInfo(const PDWPackInfo& pack, const PDWPackStatusList& status) {
  ReleaseInfo info{.productSeries = pack.ProductSeries, .optionCode = pack.OptionCode, .release = {}};
  for (const PDWRelease& r : pack.Releases) {
    Release out{.version = r.Version,
                .builddate = r.BuildDate,
                .availableModels = r.AvailableModels,
                .status = {},
                .changelog = {.added = r.Changelog.Added,
                              .changed = r.Changelog.Changed,
                              .removed = r.Changelog.Removed,
                              .fixed = r.Changelog.Fixed,
                              .security = r.Changelog.Security,
                              .deprecated = r.Changelog.Deprecated}};
    for (const PDWPackStatus& s : status) {
      // The search runs on after a match, so if a version appears twice the last status counts.
      if (s.Version != r.Version) continue;
      // UpgradeAvaiable comes from the local state alone, which fits Upgrade's fixed "--local".
      out.status = {.UpgradeAvaiable = s.UpgradeLocalState, .RefreshUpgrade = s.RefreshUpgradeState};
    }
    info.release.push_back(std::move(out));
  }
  return info;
}

// Both reports are needed: if either query fails there is no partial result, and the error prefix
// tells which one it was.
Result<ReleaseInfo> KRTProvider::GetReleaseInfo() const {
  auto pack = cmdutils::FetchJSON<PDWPackInfo>({Updater(), "show", "--json", "-a"}, kReadTimeoutSeconds);
  if (!pack) return Fail(Wrap(pack.error(), "failed to get PDW pack info: {}", pack.error()));
  auto status = cmdutils::FetchJSON<PDWPackStatusList>({Updater(), "status", "--json", "-a"}, kReadTimeoutSeconds);
  if (!status) return Fail(Wrap(status.error(), "failed to get PDW pack status: {}", status.error()));
  return buildInfo(*pack, *status);
}

Result<Packages> KRTProvider::GetUpgradablePackages(const std::string& version) const {
  auto pkgs = cmdutils::FetchJSON<Packages>({Updater(), "list", "--compare", version, "--json"}, kReadTimeoutSeconds);
  if (!pkgs) return Fail(Wrap(pkgs.error(), "failed to get upgradable packages: {}", pkgs.error()));
  return *pkgs;
}

bool KRTProvider::IsAvailable() const {
  struct stat st {};
  // Any stat failure counts as unavailable, not only a missing file. Type and size are not looked
  // at, so an empty file is enough.
  return ::stat(RootPath(kReleaseNotePath).c_str(), &st) == 0;
}

// Unlike the snapshot tasks, the outcome is passed on without a prefix: the log holds the
// updater's output, and the error is the one from the run.
task_manager::TaskOutput KRTProvider::Upgrade(const Context& ctx, const task_manager::UserData& userdata) const {
  if (!userdata.has_value()) return {"", Error::New("userdata is nil")};
  const auto* req = userdata.Get<UpgradeRequest>();
  if (req == nullptr) return {"", Error::New("userdata is not of type UpgradeRequest")};
  // With version "1.5.0" and failback set, the arguments are: upgrade -r 1.5.0 --local --force
  // --no-progress --system-failback.
  std::vector<std::string> cmd = {Updater(), "upgrade", "-r", req->version, "--local", "--force", "--no-progress"};
  if (req->failback) cmd.emplace_back("--system-failback");
  cmdutils::ExecResult r = cmdutils::ExecWithContext(ctx, cmd);
  // Whatever the outcome, the versions may have changed.
  imageinfo::ForgetKeptImage();
  return {r.output, r.error};
}

task_manager::TaskOutput KRTProvider::RefreshUpgrade(const Context& ctx,
                                                     const task_manager::UserData& userdata) const {
  if (!userdata.has_value()) return {"", Error::New("userdata is nil")};
  const auto* req = userdata.Get<RefreshUpgradeRequest>();
  if (req == nullptr) return {"", Error::New("userdata is not of type RefreshUpgradeRequest")};
  // There is no failback choice here, as RefreshUpgradeRequest carries only the version.
  cmdutils::ExecResult r = cmdutils::ExecWithContext(
      ctx, {Updater(), "refresh-upgrade", "-r", req->version, "--force", "--no-progress"});
  imageinfo::ForgetKeptImage();
  return {r.output, r.error};
}

// Stops at the first step that fails. The spooled files may have been moved away by then, so the
// same UploadedFile values cannot be relied on for a second call.
Status KRTProvider::Upload(const UploadedFile& pack, const UploadedFile& signature) const {
  auto dir = edgef::MakeWorkDir({"system", "offline"}, "pack-");
  if (!dir) return Fail(dir.error());
  // The pack directory lives only while this upload runs.
  struct RemoveDir {
    std::string path;
    // Runs on each return below, after the returned status has been computed, so the directory
    // still exists during both configure runs. The error_code form is used because an exception
    // leaving a destructor would end the process.
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{*dir};

  const std::string pack_path = *dir + "/" + pack.filename;
  if (Status st = saveFile(pack, pack_path); !st) {
    return Fail(Wrap(st.error(), "saving data file {}: {}", pack.filename, st.error()));
  }
  const std::string sig_path = *dir + "/" + signature.filename;
  if (Status st = saveFile(signature, sig_path); !st) {
    return Fail(Wrap(st.error(), "saving signature file {}: {}", signature.filename, st.error()));
  }
  // A failure here reads "configuring PDW pack: failed to configure PDW pack: ..."; one in the
  // second run has only the inner part, which tells the two apart.
  if (Status st = configurePDWPack(pack_path, sig_path); !st) {
    return Fail(Wrap(st.error(), "configuring PDW pack: {}", st.error()));
  }
  // The updater is given the pack a second time right after it took it in.
  return configurePDWPack(pack_path, sig_path);
}

}  // namespace orvel::edge::osi::offline
