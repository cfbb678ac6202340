#include "orvel-edge/pkg/osi/system/system_manager/backup/krt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "common/context.h"
#include "common/jsonread.h"
#include "common/path.h"
#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "common/tar/archive.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/partition/krt.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"
#include "orvel-edge/pkg/osi/system/system_manager/time.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::backup {
namespace {

constexpr std::string_view kLogTag = "backup";
constexpr std::string_view kInfoFileName = "info";
constexpr std::string_view kArchivePrefix = "backup.tar";
// The line reader's limit: the longest token it takes.
constexpr size_t kMaxInfoLine = 64 * 1024;
// An "info" entry is a few lines; a larger one is no backup's (and is never read whole).
constexpr size_t kMaxInfoFile = 1 << 20;

// The partition name of a restore or delete task.
Result<std::string> PartitionOf(const task_manager::UserData& userdata) {
  if (!userdata.has_value()) return Fail(Error::New("userdata is nil"));
  const auto* name = userdata.Get<std::string>();
  if (name == nullptr) return Fail(Error::New("userdata is not of type string"));
  return *name;
}

// "backup.tar*" names in `dir`, in name order; only regular files: a link planted on a
// data partition must not make the root daemon send what it points at.
Result<std::vector<std::string>> ListArchives(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(Errorf("open {}: {}", dir, ErrnoText(errno)));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail(Errorf("readdirent {}: {}", dir, ErrnoText(errno)));
      break;
    }
    std::string_view name = ent->d_name;
    if (!name.starts_with(kArchivePrefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The size of the regular file at `path`; 0 for anything else.
uint64_t RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// What the archive's files may take: the free space of `dir` plus the files that the
// tool's delete and the extraction replace.
Status CheckRoom(const std::string& dir, const std::vector<tar::PlannedFile>& planned) {
  auto free = file::GetAvailableSpace(dir);
  if (!free) return Fail(Wrap(free.error(), "failed to get available size: {}", free.error()));
  std::set<std::string> replaced;
  uint64_t total = 0;
  for (const tar::PlannedFile& f : planned) {
    total += static_cast<uint64_t>(f.size);
    replaced.insert(f.path);
  }
  if (auto present = ListArchives(dir)) {
    for (const std::string& name : *present) replaced.insert(dir + "/" + name);
  }
  replaced.insert(dir + "/" + std::string(kInfoFileName));
  uint64_t room = *free;
  for (const std::string& path : replaced) room += RegularFileSize(path);
  if (total > room) return Fail(Errorf("uncompressed size exceeds max size: actual {}, max {}", total, room));
  return {};
}

// Whether an archive read from `input` holds nothing but a backup's files: regular
// files named "info" or "backup.tar...", directly in the archive's top directory (whose
// own entry, "./", may be there too). Anything else (a link in the place of a backup
// file, a directory, other names) is refused with tar::ErrArchiveRefused.
Status CheckMembers(int input) {
  auto gzip = tar::IsGzip(input);
  if (!gzip) return Fail(gzip.error());
  auto reader = tar::TarReader::Open(input, *gzip);
  if (!reader) return Fail(reader.error());
  for (;;) {
    auto header = (*reader)->Next();
    if (!header) return Fail(header.error());
    if (!*header) return {};
    std::string_view name = (*header)->Name;
    if (name.starts_with("./")) name.remove_prefix(2);
    const int type = (*header)->Typeflag;
    if ((name.empty() || name == "." || name == "./") && type == '5') continue;
    const bool backup_name = name == kInfoFileName || (name.starts_with(kArchivePrefix) && name.find('/') == name.npos);
    if (!backup_name || type != '0') {
      return Fail(Wrap(tar::ErrArchiveRefused, "not a backup file: {}", (*header)->Name));
    }
  }
}

// The first word of `s`, or `s` itself when it has none.
std::string_view FirstWord(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(ws);
  if (begin == std::string_view::npos) return s;
  size_t end = s.find_first_of(ws, begin);
  return s.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

PartitionLookup PartitionBackend() {
  return [](const std::string& name) -> Result<PartitionMount> {
    auto info = partition::KRT3Provider().GetInfoByName(name);
    if (!info) return Fail(info.error());
    return PartitionMount{.mounted = info->mounted.value_or(false), .mountpoint = info->mountpoint};
  };
}

Status ReadJson(const nlohmann::json& v, BackupReq& out) {
  return JsonRecord(v, "BackupReq")
      .Field("compress",
             [&out](const nlohmann::json& m) -> Status {
               if (!m.is_boolean()) {
                 return Fail(FieldReadError(JsonTypeName(m), "BackupReq.compress", ValueKind::kBool));
               }
               out.Compress = m.get<bool>();
               return {};
             })
      .Field("mode", out.Mode)
      .Finish();
}

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"backupDir", info.backupDir},
          {"createTime", info.createTime},
          {"size", {{"value", info.size.value}, {"unit", info.size.unit}}},
          {"compressedSize", {{"value", info.compressedSize.value}, {"unit", info.compressedSize.unit}}}};
}

Status ReadJson(const nlohmann::json& v, OVSMBackupInfo& out) {
  return JsonRecord(v, "OVSMBackupInfo")
      .Field("backupDir", out.backupDir)
      .Field("type", out.type)
      .Field("createTime", out.createTime)
      .Field("size", [&out](const nlohmann::json& m) { return system_manager::ReadSize(m, out.size, "OVSMBackupSize"); })
      .Field("compressedSize",
             [&out](const nlohmann::json& m) {
               return system_manager::ReadSize(m, out.compressedSize, "OVSMBackupSize");
             })
      .Finish();
}

std::string BackupDir(const std::string& mountpoint) {
  // Cleaned, so that the paths made from it compare equal to the extractor's.
  return CleanPath(RootPath(mountpoint.empty() ? system_manager::kDefaultBackupDir : mountpoint));
}

Result<std::string> KRTProvider::getMountpoint(const std::string& partition) const {
  if (partition.empty()) return std::string();
  auto mount = lookup_(partition);
  if (!mount) return Fail(Wrap(ErrPartitionNotFound, "{} for {}", ErrPartitionNotFound, partition));
  if (!mount->mounted) return Fail(Wrap(ErrPartitionNotMounted, "{} for {}", ErrPartitionNotMounted, partition));
  if (mount->mountpoint.starts_with("/boot_device")) {
    return Fail(Wrap(ErrPartitionNotAllowed, "{} for {} (system disk)", ErrPartitionNotAllowed, partition));
  }
  return mount->mountpoint;
}

Result<Info> KRTProvider::GetInfo(const std::string& partition) const {
  auto dir = getMountpoint(partition);
  if (!dir) return Fail(dir.error());
  auto tool = system_manager::InfoOf<OVSMBackupInfo>(system_manager::BackupInfo(*dir), "backup",
                                                     system_manager::kNoBackupExitStatus, ErrNoBackupFile);
  if (!tool) return Fail(tool.error());
  auto created = system_manager::GetRFC3339Time(tool->createTime);
  if (!created) return Fail(created.error());
  return Info{.backupDir = tool->backupDir,
              .createTime = *created,
              .size = {.value = tool->size.value, .unit = tool->size.unit},
              .compressedSize = {.value = tool->compressedSize.value, .unit = tool->compressedSize.unit}};
}

Result<BackupEstimateSize> KRTProvider::EstimateSize(const std::string& partition) const {
  auto dir = getMountpoint(partition);
  if (!dir) return Fail(dir.error());
  return system_manager::EstimateOf(system_manager::BackupEstimateSize(*dir), "backup", "OVSMBackupEstimateSize",
                                    "OVSMBackupSize");
}

task_manager::TaskOutput KRTProvider::Create(const Context& ctx, const task_manager::UserData& userdata) const {
  if (!userdata.has_value()) return {"", Error::New("userdata is nil")};
  const auto* req = userdata.Get<BackupReq>();
  if (req == nullptr) return {"", Error::New("userdata is not of type BackupReq")};
  auto dir = getMountpoint(req->PartitionName);
  if (!dir) return {"", dir.error()};
  return system_manager::TaskOutcome(
      system_manager::BackupCreate(ctx, req->Compress.value_or(false), req->Mode == "hot", *dir),
      "failed to create backup");
}

task_manager::TaskOutput KRTProvider::Restore(const Context& ctx, const task_manager::UserData& userdata) const {
  auto partition = PartitionOf(userdata);
  if (!partition) return {"", partition.error()};
  auto dir = getMountpoint(*partition);
  if (!dir) return {"", dir.error()};
  return system_manager::TaskOutcome(system_manager::BackupRestore(ctx, *dir), "failed to restore backup");
}

task_manager::TaskOutput KRTProvider::Delete(const Context& ctx, const task_manager::UserData& userdata) const {
  auto partition = PartitionOf(userdata);
  if (!partition) return {"", partition.error()};
  auto dir = getMountpoint(*partition);
  if (!dir) return {"", dir.error()};
  return system_manager::TaskOutcome(system_manager::BackupDelete(ctx, *dir), "failed to delete backup");
}

Result<DownloadFiles> KRTProvider::PrepareDownload(const std::string& partition) const {
  auto mountpoint = getMountpoint(partition);
  if (!mountpoint) return Fail(mountpoint.error());
  DownloadFiles files{.dir = BackupDir(*mountpoint), .sources = {}};
  auto names = ListArchives(files.dir);
  if (!names) return Fail(Wrap(names.error(), "failed to list backup files: {}", names.error()));
  if (names->empty()) return Fail(Errorf("no backup files found in {}", files.dir));
  const std::string info = files.dir + "/" + std::string(kInfoFileName);
  struct stat st {};
  std::optional<Error> missing;
  if (::lstat(info.c_str(), &st) != 0) {
    missing = Errorf("stat {}: {}", info, ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    missing = Errorf("stat {}: not a regular file", info);
  }
  if (missing) return Fail(Wrap(*missing, "backup info file {} does not exist: {}", info, *missing));
  // Entry names relative to the directory: a file directly in it goes by its base name.
  for (const std::string& name : *names) files.sources.push_back({files.dir + "/" + name, files.dir + "/"});
  files.sources.push_back({info, files.dir + "/"});
  auto size = tar::TarSize(files.sources, false);
  if (!size) return Fail(Wrap(size.error(), "failed to read backup files: {}", size.error()));
  files.size = *size;
  return files;
}

Status KRTProvider::Download(const tar::Writer& out, const DownloadFiles& files) const {
  return tar::Tar(out, files.sources, false, false);
}

Status KRTProvider::Upload(int input, const std::string& partition) const {
  auto mountpoint = getMountpoint(partition);
  if (!mountpoint) return Fail(mountpoint.error());
  const std::string dir = BackupDir(*mountpoint);
  if (Status st = file::MkdirAll(dir, 0755); !st) return st;

  // The archive is read in full before anything is deleted: a refused archive leaves
  // the present backup as it was. What fails to read here is the client's archive (cut
  // short, not a tar stream), refused as such.
  if (Status st = CheckMembers(input); !st) {
    if (st.error().Is(tar::ErrArchiveRefused)) return st;
    return Fail(Wrap(tar::ErrArchiveRefused, "{}", st.error()));
  }
  if (::lseek(input, 0, SEEK_SET) != 0) return Fail(Errorf("seek: {}", ErrnoText(errno)));
  auto planned = tar::CheckUntar(input, dir);
  if (!planned) return Fail(planned.error());
  if (Status st = CheckRoom(dir, *planned); !st) return st;
  if (::lseek(input, 0, SEEK_SET) != 0) return Fail(Errorf("seek: {}", ErrnoText(errno)));

  // The delete takes its place among the platform tools like a request's other tools;
  // without one (outside a request) the present backup stays. It may run as long as the
  // tool's own delete may as a task, and no longer: a hung tool gives its place back.
  auto place = cmdutils::TakeToolPlace(system_manager::kTool);
  if (!place) return Fail(cmdutils::ErrToolsBusy);
  // What the backup's reads show changes from the delete on, until the extraction ends.
  cmdutils::ForgetSharedRunsAtEnd forget_reads;
  auto [ctx, cancel] =
      Context::WithTimeout(Context(), delete_limit_.value_or(task_manager::TaskLimits::FromProfile().Timeout()));
  cmdutils::ExecResult del = system_manager::BackupDelete(ctx, *mountpoint);
  cancel();
  place.reset();
  if (del.error && edgef::Enabled(edgef::Level::kTrace)) {
    edgef::Write(edgef::Level::kTrace, kLogTag, fmt::format("failed to delete backup: {}", *del.error));
  }

  auto free = file::GetAvailableSpace(dir);
  if (!free) return Fail(Wrap(free.error(), "failed to get available size: {}", free.error()));
  if (*free == 0) return Fail(Error::New("no available size"));
  if (Status st = tar::Untar(input, dir, false, static_cast<int64_t>(*free)); !st) return st;
  // A backup holds the whole device's data: its files are root's alone, whatever modes
  // the archive gave them.
  for (const tar::PlannedFile& f : *planned) {
    if (::chmod(f.path.c_str(), 0600) != 0) return Fail(Errorf("chmod {}: {}", f.path, ErrnoText(errno)));
  }
  return {};
}

Result<std::map<std::string, std::string>> parseInfoFile(std::string_view data) {
  std::map<std::string, std::string> values;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.size() >= kMaxInfoLine) {
      return Fail(Error::New("failed to scan info file: bufio.Scanner: token too long"));
    }
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return values;
}

Status extractAndValidateInfoFile(int input, const deviceinfo::Provider& device) {
  auto me = device.GetInfo();
  if (!me) return Fail(Wrap(me.error(), "failed to get device info: {}", me.error()));
  auto gzip = tar::IsGzip(input);
  if (!gzip) return Fail(Wrap(gzip.error(), "failed to check gzip format: {}", gzip.error()));
  auto reader = tar::TarReader::Open(input, *gzip);
  if (!reader) {
    if (*gzip) return Fail(Wrap(reader.error(), "failed to create gzip reader: {}", reader.error()));
    return Fail(Wrap(reader.error(), "failed to read tar header: {}", reader.error()));
  }
  std::string content;
  for (;;) {
    auto header = (*reader)->Next();
    if (!header) return Fail(Wrap(header.error(), "failed to read tar header: {}", header.error()));
    if (!*header) return Fail(Error::New("info file not found in backup archive"));
    if ((*header)->Name != "info" && (*header)->Name != "./info") continue;
    auto body = (*reader)->ReadAll(kMaxInfoFile);
    if (!body) return Fail(Wrap(body.error(), "failed to read info file: {}", body.error()));
    content = std::move(*body);
    break;
  }
  auto values = parseInfoFile(content);
  if (!values) return Fail(Wrap(values.error(), "failed to parse info file: {}", values.error()));
  auto it = values->find("MODEL_NAME");
  if (it == values->end() || it->second.empty()) return Fail(Error::New("MODEL_NAME not found in info file"));
  const std::string_view theirs = FirstWord(it->second);
  const std::string_view ours = FirstWord(me->modelName);
  if (theirs != ours) {
    return Fail(Errorf("model name mismatch: backup is for '{}', but current device is '{}'", theirs, ours));
  }
  return {};
}

}  // namespace orvel::edge::osi::backup
