// Full-system backup: made, restored and deleted by the system-management tool, kept
// either in the tool's own backup directory ("/boot_device/p3/backup") or on a mounted
// data partition that the client names. Besides running the tool, the back-end packs
// the backup's files into one archive for a download and unpacks an uploaded archive
// in their place.
//
//   backup::KRTProvider p;
//   auto info = p.GetInfo("SDp1");                    // "" for the tool's own directory
//   if (!info && info.error().Is(backup::ErrNoBackupFile)) { /* none there */ }
//   auto files = p.PrepareDownload("");               // listed and checked now
//   if (files) (void)p.Download(writer, *files);      // written as a plain tar
//
// Create, Restore and Delete are task callbacks (task_manager::TaskCallback). Every
// operation first finds the partition's mount point; its refusals (the errors below)
// are returned unwrapped.
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/tar/archive.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_mapper.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::backup {

// The tool knows no backup in the directory (its status 23).
inline const Error ErrNoBackupFile = Error::New("no backup file");
// Refusals of the named partition, wrapped as "%w for <name>".
inline const Error ErrPartitionNotMounted = Error::New("partition not mounted");
inline const Error ErrPartitionNotFound = Error::New("partition not found");
inline const Error ErrPartitionNotAllowed = Error::New("partition not allowed");

// `BackupMode`: "cold" or "hot".
using BackupMode = std::string;

// The body of a create request.
struct BackupReq {
  std::optional<bool> Compress;  // "compress"
  BackupMode Mode;               // "mode"
  std::string PartitionName;     // never in JSON: the request's "partition"
};

// Reads a create body ("compress", "mode"); errors as the JSON binding words them.
[[nodiscard]] Status ReadJson(const nlohmann::json& v, BackupReq& out);

struct BackupSize {
  int64_t value = 0;
  std::string unit;
};
using BackupCompressedSize = BackupSize;

struct Info {
  std::string backupDir;
  std::string createTime;  // RFC 3339, local zone
  BackupSize size;
  BackupCompressedSize compressedSize;
};

// {"backupDir", "createTime", "size", "compressedSize"}.
nlohmann::ordered_json ToJson(const Info& info);

using BackupEstimateSize = system_manager::EstimateSize;

// The files of a download, found before its first byte: each "backup.tar*" regular
// file of the directory in name order, then "info"; and the length of their archive as
// Download writes it while none of them changes size.
struct DownloadFiles {
  std::string dir;
  std::vector<tar::TarSource> sources;
  uint64_t size = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Userdata: a BackupReq.
  [[nodiscard]] virtual task_manager::TaskOutput Create(const Context& ctx,
                                                        const task_manager::UserData& userdata) const = 0;
  // Userdata: the partition name (std::string, possibly empty).
  [[nodiscard]] virtual task_manager::TaskOutput Delete(const Context& ctx,
                                                        const task_manager::UserData& userdata) const = 0;
  // The backup's files of `partition`'s directory, checked and each opened, and the
  // length of their archive; nothing written yet.
  [[nodiscard]] virtual Result<DownloadFiles> PrepareDownload(const std::string& partition) const = 0;
  // Writes `files` to `out` as one plain tar stream. A failure may come after bytes
  // were written.
  [[nodiscard]] virtual Status Download(const tar::Writer& out, const DownloadFiles& files) const = 0;
  [[nodiscard]] virtual Result<BackupEstimateSize> EstimateSize(const std::string& partition) const = 0;
  [[nodiscard]] virtual Result<Info> GetInfo(const std::string& partition) const = 0;
  // Userdata: the partition name (std::string, possibly empty).
  [[nodiscard]] virtual task_manager::TaskOutput Restore(const Context& ctx,
                                                         const task_manager::UserData& userdata) const = 0;
  // Replaces the backup of `partition`'s directory with the archive (tar or tar.gz)
  // read from `input`, an open, seekable file at its start. An archive that is no
  // backup's, or does not read whole, is refused (tar::ErrArchiveRefused) before
  // anything is deleted.
  [[nodiscard]] virtual Status Upload(int input, const std::string& partition) const = 0;
};

}  // namespace orvel::edge::osi::backup
