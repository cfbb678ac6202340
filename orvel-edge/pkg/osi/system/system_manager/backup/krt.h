// The backup back-end of the KRT3 platform over "ov-system-mgmt backup", with the
// partition back-end for mount points and the device identity for the uploaded
// archive's check. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"
#include "orvel-edge/pkg/osi/system/system_manager/backup/interface.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_mapper.h"

namespace orvel::edge::osi::backup {

// The tool's records.
using OVSMBackupSize = system_manager::OVSMSize;
using OVSMBackupEstimateSize = system_manager::OVSMEstimateSize;

struct OVSMBackupInfo {
  std::string backupDir;
  std::string type;
  std::string createTime;  // "2024.03.05-09:07:00", UTC
  OVSMBackupSize size;
  OVSMBackupSize compressedSize;
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, OVSMBackupInfo& out);

// What the backup needs of a partition: whether and where it is mounted.
struct PartitionMount {
  bool mounted = false;
  std::string mountpoint;  // as the device knows it
};
using PartitionLookup = std::function<Result<PartitionMount>(const std::string& name)>;

// The partition back-end's GetInfoByName, reduced to the mount.
PartitionLookup PartitionBackend();

class KRTProvider final : public Provider {
 public:
  KRTProvider() : KRTProvider(PartitionBackend()) {}
  // `delete_limit`: how long an upload's delete of the present backup may run; nullopt:
  // as long as the tool's own delete, the "backup-delete" task, may (the task time-out
  // of the profile, 60 minutes by default).
  explicit KRTProvider(PartitionLookup lookup, std::optional<std::chrono::nanoseconds> delete_limit = std::nullopt)
      : lookup_(std::move(lookup)), delete_limit_(delete_limit) {}

  // "backup create -y --no-progress [--compress] --hot|--cold [--directory DIR]";
  // "userdata is nil", "userdata is not of type BackupReq"; failure: the output and
  // "failed to create backup: %v".
  [[nodiscard]] task_manager::TaskOutput Create(const Context& ctx,
                                                const task_manager::UserData& userdata) const override;
  // "backup delete -y [--directory DIR]"; "userdata is nil", "userdata is not of type
  // string"; failure: the output and "failed to delete backup: %v".
  [[nodiscard]] task_manager::TaskOutput Delete(const Context& ctx,
                                                const task_manager::UserData& userdata) const override;
  // "failed to list backup files: %w", "no backup files found in %s", "backup info file
  // %s does not exist: %w". Only regular files count: a link at one of the names is not
  // followed.
  [[nodiscard]] Result<DownloadFiles> PrepareDownload(const std::string& partition) const override;
  [[nodiscard]] Status Download(const tar::Writer& out, const DownloadFiles& files) const override;
  // "backup create --size --json [--directory DIR]" (180 seconds, statuses 0 and 20):
  // "failed to estimate backup size: %v"; "failed to unmarshal backup size: %v".
  [[nodiscard]] Result<BackupEstimateSize> EstimateSize(const std::string& partition) const override;
  // "backup info --json [--directory DIR]" (10 seconds): ErrNoBackupFile on status 23;
  // "failed to get backup info: %w, log: %s"; "failed to unmarshal backup info: %v";
  // the time conversion's own error.
  [[nodiscard]] Result<Info> GetInfo(const std::string& partition) const override;
  // "backup restore -y --no-progress [--directory DIR]"; as Delete, failure "failed to
  // restore backup: %v".
  [[nodiscard]] task_manager::TaskOutput Restore(const Context& ctx,
                                                 const task_manager::UserData& userdata) const override;
  // Reads the whole archive first: it must hold nothing but a backup's files (regular
  // files "info" and "backup.tar...", else "not a backup file: <entry>"), and is checked
  // as the extraction would check it (names, types, links, the stream to its end, the
  // files' total against the free space plus the files it replaces); a refusal leaves
  // the present backup untouched and wraps tar::ErrArchiveRefused where the archive's
  // content is at fault. Then deletes the present backup with the tool, for at most the
  // delete's limit (then its process group is killed, as a task's at its time-out; a
  // failure is only logged), extracts the archive with the directory's free space as the limit
  // ("failed to get available size: %v", "no available size", the extractor's errors)
  // and gives the extracted files mode 0600.
  [[nodiscard]] Status Upload(int input, const std::string& partition) const override;

  // The mount point of `partition`: "" for none; ErrPartitionNotFound,
  // ErrPartitionNotMounted or ErrPartitionNotAllowed wrapped with the name.
  [[nodiscard]] Result<std::string> getMountpoint(const std::string& partition) const;

 private:
  PartitionLookup lookup_;
  std::optional<std::chrono::nanoseconds> delete_limit_;
};

// The directory of a backup below the root: the mount point, or the tool's own.
std::string BackupDir(const std::string& mountpoint);

// `parseInfoFile`: "KEY=VALUE" lines, trimmed; empty lines, lines beginning with "#"
// and lines without "=" skipped; a later key wins. "failed to scan info file: %w" for a
// line longer than the line reader takes (64 KiB).
[[nodiscard]] Result<std::map<std::string, std::string>> parseInfoFile(std::string_view data);

// `extractAndValidateInfoFile`: the archive on `input` (tar or tar.gz, read from its
// start up to its "info" or "./info" entry) must be a backup of this device's model:
// the first words of its MODEL_NAME and of the device's model name are equal. The
// errors say which step failed ("info file not found in backup archive", "model name
// mismatch: backup is for '%s', but current device is '%s'", ...).
[[nodiscard]] Status extractAndValidateInfoFile(int input, const deviceinfo::Provider& device);

}  // namespace orvel::edge::osi::backup
