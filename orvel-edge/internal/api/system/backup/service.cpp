#include "orvel-edge/internal/api/system/backup/service.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/api/system/task/area.h"
#include "orvel-edge/internal/api/system/task/enqueue.h"
#include "common/tar/archive.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/server/upload_spool.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/middleware/upload.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"
#include "orvel-edge/pkg/osi/system/system_manager/backup/krt.h"

namespace orvel::edge::api::backup {
namespace {

namespace bk = osi::backup;

// Download bodies go out in pieces of this size.
constexpr size_t kDownloadChunk = 256 * 1024;

// The query parameter "partition", checked: it becomes an argument of the interface
// manager, so a name beginning with "-" is refused with the name rule's message too.
std::string Partition(const web::Context& c) {
  std::string name = c.req.Query("partition").value_or("");
  if (name.empty()) return name;
  if (auto st = validation::ValidateArgName(name); !st) throw server::HttpError(400, st.error().message());
  return name;
}

// The answers to the partition's refusals; nothing for other errors.
void RefusePartition(const Error& err) {
  if (err.Is(bk::ErrPartitionNotMounted)) throw server::HttpError(409, "partition not mounted, please mount it first");
  if (err.Is(bk::ErrPartitionNotFound)) {
    throw server::HttpError(400, "partition not found, please check the partition name");
  }
  if (err.Is(bk::ErrPartitionNotAllowed)) {
    throw server::HttpError(400, "partition not allowed, do not specify system partition");
  }
}

// The create body, bound and checked (400 with the reader's or the validator's text).
bk::BackupReq ReadRequest(std::string_view body) {
  auto req = task::ReadTaskBody<bk::BackupReq>(body);
  validation::Validation v("BackupReq");
  v.Field("Compress", req.Compress).Required();
  v.Field("Mode", req.Mode).Required().OneOf({"cold", "hot"});
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());
  return req;
}

// Bytes free on the file system of `path`, or of its nearest existing parent (the
// spool directory is made on the first upload); 0 when that can't be read.
int64_t FreeBytesAt(std::string path) {
  for (;;) {
    if (auto free = file::GetAvailableSpace(path)) return static_cast<int64_t>(*free);
    if (path.empty() || path == "/") return 0;
    std::string parent = CleanPath(path + "/..");
    if (parent == path) return 0;
    path = parent;
  }
}

// "KRT3-ME220-LX_1.4.0_LX-2024-03-05-09-07-backup.tar", in the device's local time now.
std::string DownloadName(const osi::deviceinfo::Info& device, const osi::imageinfo::Info& image) {
  const std::time_t now = std::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  return fmt::format("{}_{}_{}-{}-{:02}-{:02}-{:02}-{:02}-backup.tar", device.modelName, image.imageVersion,
                     image.optionCode, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}

// Collects the archive's bytes into larger pieces for the stream; a gone client fails
// the next write, which ends the archive.
class ChunkedOut {
 public:
  explicit ChunkedOut(web::StreamWriter& w) : w_(w) { buf_.reserve(kDownloadChunk); }
  Status Write(std::string_view data) {
    if (buf_.size() + data.size() > kDownloadChunk && !Flush()) return Fail(Error::New("client gone"));
    if (data.size() >= kDownloadChunk) {
      if (!w_.Write(data)) return Fail(Error::New("client gone"));
      return {};
    }
    buf_.append(data);
    return {};
  }
  bool Flush() {
    if (buf_.empty()) return true;
    bool ok = w_.Write(buf_);
    buf_.clear();
    return ok;
  }

 private:
  web::StreamWriter& w_;
  std::string buf_;
};

}  // namespace

Service::Service(core::Bootstrap& root, Providers providers, task_manager::TaskQueue& queue, std::string spool_dir)
    : root_(root), providers_(std::move(providers)), task_queue_(queue), spool_dir_(std::move(spool_dir)) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.GET("", [this](web::Context& c) { GetInfo(c); });
  g.GET("/estimate", [this](web::Context& c) { Estimate(c); });
  g.GET("/download", [this](web::Context& c) { Download(c); });
  g.POST("/upload", [this](web::Context& c) { Upload(c); });
  g.POST("/create", [this](web::Context& c) { Create(c); });
  g.POST("/restore", [this](web::Context& c) { Restore(c); });
  g.POST("/delete", [this](web::Context& c) { Delete(c); });
  return {};
}

std::optional<bk::Info> Service::getInternalInfo(const std::string& partition) const {
  auto info = providers_.backup->GetInfo(partition);
  if (info) return *info;
  if (info.error().Is(bk::ErrNoBackupFile)) return std::nullopt;
  RefusePartition(info.error());
  throw server::HttpError(500, info.error().message());
}

void Service::GetInfo(web::Context& c) {
  auto info = getInternalInfo(Partition(c));
  c.res.Json(200, {{"data", info ? bk::ToJson(*info) : nlohmann::ordered_json::object()}});
}

void Service::Estimate(web::Context& c) {
  const std::string partition = Partition(c);
  (void)getInternalInfo(partition);
  auto est = providers_.backup->EstimateSize(partition);
  if (!est) throw server::HttpError(500, est.error().message());
  c.res.Json(200, {{"data", ToJson(*est)}});
}

void Service::Download(web::Context& c) {
  const std::string partition = Partition(c);
  if (!getInternalInfo(partition)) throw server::HttpError(400, "no backup available");
  auto device = providers_.device->GetInfo();
  if (!device) throw server::HttpError(500, device.error().message());
  auto image = providers_.image->GetInfo();
  if (!image) throw server::HttpError(500, image.error().message());
  // Everything that can fail before the first byte fails here, with an answer.
  auto files = providers_.backup->PrepareDownload(partition);
  if (!files) throw server::HttpError(500, files.error().message());

  c.res.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", DownloadName(*device, *image)));
  // The archive's length goes ahead of it, so that a download cut short reads as cut in
  // any HTTP version; a file that changes size meanwhile makes another length, and the
  // answer is cut rather than sent so.
  const uint64_t length = files->size;
  c.res.Chunked(200, "application/x-tar", length,
                [p = providers_.backup, files = std::move(*files)](web::StreamWriter& w) {
                  ChunkedOut out(w);
                  Status st = p->Download([&out](std::string_view d) { return out.Write(d); }, files);
                  if (st && !out.Flush()) st = Fail(Error::New("client gone"));
                  // Thrown after the first byte: the connection is cut, and the client sees a
                  // truncated transfer rather than a short archive.
                  if (!st) throw std::runtime_error("failed to download backup: " + st.error().message());
                });
}

void Service::Upload(web::Context& c) {
  const std::string partition = Partition(c);
  // Room to spool and check the upload, before its body is read.
  const int64_t available = FreeBytesAt(spool_dir_);
  if (available < c.req.content_length) {
    throw server::HTTPErrorRequestEntityTooLarge(
        "system space is not enough for verification, available: {} bytes, required: {} bytes", available,
        c.req.content_length);
  }
  auto file = c.req.FormFile("file");
  if (!file) {
    if (file.error().Is(web::ErrMissingFile)) throw server::HttpError(400, "missing 'file' in form-data");
    throw server::HttpError(500, file.error().message());
  }
  if (auto st = validation::ValidateFileNameLoose((*file)->filename); !st) {
    throw server::HttpError(400, st.error().message());
  }
  UniqueFd fd(::open((*file)->path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw server::HttpError(500, fmt::format("open {}: {}", (*file)->path, ErrnoText(errno)));

  // The file-verification mode's check (signature, checksum or none); it refuses itself.
  middleware::UploadVerification(fd.get(), c.req);
  if (auto st = bk::extractAndValidateInfoFile(fd.get(), *providers_.device); !st) {
    throw server::HttpError(400, st.error().message());
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw server::HttpError(500, fmt::format("seek: {}", ErrnoText(errno)));
  if (auto st = providers_.backup->Upload(fd.get(), partition); !st) {
    RefusePartition(st.error());
    if (st.error().Is(tar::ErrArchiveRefused)) throw server::HttpError(400, st.error().message());
    // An extraction that found no room says so, not where it wrote.
    server::RefuseNoSpace(st.error());
    throw server::HttpError(500, st.error().message());
  }
  auto info = getInternalInfo(partition);
  if (!info) throw server::HttpError(400, "no backup available");
  c.res.Json(200, {{"data", bk::ToJson(*info)}});
}

void Service::Create(web::Context& c) {
  const std::string partition = Partition(c);
  bk::BackupReq req = ReadRequest(c.req.Body());
  (void)getInternalInfo(partition);
  req.PartitionName = partition;
  if (req.Mode == "cold" && !partition.empty()) {
    throw server::HttpError(400, "cannot use cold backup mode with external partition");
  }
  task::Enqueue(
      c, task_queue_, "backup-create",
      [p = providers_.backup](const Context& ctx, const task_manager::UserData& ud) { return p->Create(ctx, ud); },
      req);
}

void Service::Restore(web::Context& c) {
  const std::string partition = Partition(c);
  if (!getInternalInfo(partition)) throw server::HttpError(400, "no backup available, please create a backup first");
  task::Enqueue(
      c, task_queue_, "backup-restore",
      [p = providers_.backup](const Context& ctx, const task_manager::UserData& ud) { return p->Restore(ctx, ud); },
      partition);
}

void Service::Delete(web::Context& c) {
  const std::string partition = Partition(c);
  if (!getInternalInfo(partition)) throw server::HttpError(400, "no backup available, please create a backup first");
  task::Enqueue(
      c, task_queue_, "backup-delete",
      [p = providers_.backup](const Context& ctx, const task_manager::UserData& ud) { return p->Delete(ctx, ud); },
      partition);
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root,
                                   Service::Providers{.backup = std::make_shared<bk::KRTProvider>(),
                                                      .device = std::make_shared<osi::deviceinfo::KeptKRT3Provider>(),
                                                      .image = std::make_shared<osi::imageinfo::KeptKRTProvider>()},
                                   task_manager::GetTaskQueue(), edgef::TempRoot() + "/internalServer");
}

}  // namespace orvel::edge::api::backup
