#include "orvel-edge/pkg/logging/audit/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/tar/archive.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/logging/audit/criteria.h"
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"
#include "orvel-edge/pkg/logging/audit/selection.h"

namespace orvel::edge::audit {
namespace {

using namespace std::chrono;

const edgef::Logger kExportLog("audit");

constexpr std::string_view kContentType = "application/tar+gz";
// An export refused for its bounds may come again once another one's download ended.
constexpr std::string_view kExportRetryAfter = "5";
// What a CSV line adds to its fields at most: the id, the time, commas, quotes and the
// line feed.
constexpr int64_t kMostLineOverhead = 96;

// White space as Unicode defines it (the Latin-1 ones and the Z and bidi classes).
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// "Audit-2024-05-01T080000": the current time in the process's local zone.
std::string BaseName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("Audit-{}-{:02}-{:02}T{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Ends an export refused for want of room: 507 when its file cannot be written there
// (ErrNoSpace: the path it names stays in the log), 503 with Retry-After when what the
// others hold leaves it none now.
[[noreturn]] void RefuseRoom(web::Context& c, const Error& e) {
  if (e.Is(ErrExportNoSpace) || e.Is(ErrNoSpace)) {
    if (e.Is(ErrNoSpace)) kExportLog.Warn("audit export: {}", e);
    throw server::HttpError(507, ErrExportNoSpace.message());
  }
  c.res.headers.Set("Retry-After", std::string(kExportRetryAfter));
  throw server::HttpError(503, e.message());
}

// Ends an export whose file could not be made or written: for want of room as
// RefuseRoom does, else 500 with `what` and the error.
[[noreturn]] void FailFile(web::Context& c, std::string_view what, const Error& e) {
  if (e.Is(ErrNoSpace)) RefuseRoom(c, e);
  throw server::HTTPErrorf(500, "{}{}", what, e);
}

}  // namespace

bool CsvWriter::NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsUnicodeSpace(Utf8FirstRune(field));
}

Status CsvWriter::Put(std::string_view data) {
  buf_.append(data);
  written_ += static_cast<int64_t>(data.size());
  if (buf_.size() >= kBufferSize) return Flush();
  return {};
}

Status CsvWriter::Write(const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      if (auto st = Put(","); !st) return st;
    }
    std::string_view f = fields[i];
    if (!NeedsQuotes(f)) {
      if (auto st = Put(f); !st) return st;
      continue;
    }
    std::string quoted = "\"";
    for (char ch : f) {
      if (ch == '"') quoted += '"';
      quoted += ch;
    }
    quoted += '"';
    if (auto st = Put(quoted); !st) return st;
  }
  return Put("\n");
}

Status CsvWriter::Flush() {
  if (int err = WriteAll(fd_, buf_); err != 0) return Fail(PathError("write", name_, err));
  buf_.clear();
  return {};
}

Exports::Ticket::~Ticket() {
  const auto held = static_cast<uint64_t>(bytes_);
  if (owner_.spool_ && held > 0) owner_.spool_->Give(client_, held, held, held);
  std::lock_guard l(owner_.mu_);
  owner_.spooled_[static_cast<size_t>(rank_)] -= bytes_;
  --owner_.running_;
  if (auto it = owner_.clients_.find(client_); it != owner_.clients_.end() && --it->second == 0) {
    owner_.clients_.erase(it);
  }
}

Status Exports::Ticket::Grow(int64_t bytes, int64_t bound) {
  // The spool counts what is held as written: the file is written as soon as counted,
  // and gone as soon as given back.
  const auto held = static_cast<uint64_t>(bytes_);
  const auto want = static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
  if (owner_.spool_ && want > held) {
    switch (owner_.spool_->Take(web::AnswerClient{.key = client_, .rank = rank_}, held, want - held, want)) {
      case web::SpoolBudget::Admission::kAdmitted:
        break;
      case web::SpoolBudget::Admission::kClientFull:
        return Fail(ErrNoRoomForClientExports);
      case web::SpoolBudget::Admission::kServerFull:
        return Fail(ErrNoRoomForExports);
      case web::SpoolBudget::Admission::kTooLarge:
      case web::SpoolBudget::Admission::kNoSpace:
        return Fail(ErrExportNoSpace);
    }
    owner_.spool_->Spooled(want - held);
  }
  {
    std::lock_guard l(owner_.mu_);
    int64_t& spooled = owner_.spooled_[static_cast<size_t>(rank_)];
    if (spooled - bytes_ + bytes <= bound) {
      spooled += bytes - bytes_;
      bytes_ = bytes;
      if (owner_.spool_ && want < held) owner_.spool_->Give(client_, held, held - want, held - want);
      return {};
    }
  }
  if (owner_.spool_ && want > held) owner_.spool_->Give(client_, want, want - held, want - held);
  return Fail(ErrTooManyExports);
}

Result<std::shared_ptr<Exports::Ticket>> Exports::Begin(const std::string& client, web::Rank rank) {
  std::lock_guard l(mu_);
  auto it = clients_.find(client);
  if (it != clients_.end() && it->second >= std::max<size_t>(limits_.per_client, 1)) {
    return Fail(ErrTooManyClientExports);
  }
  const size_t at_once = std::max<size_t>(limits_.at_once, 1);
  // Each rank leaves the places kept for the ranks above it free; every client has one
  // place at least, whatever is reserved.
  size_t kept = 0;
  if (rank != web::Rank::kPrivileged) kept += limits_.reserved;
  if (rank == web::Rank::kOrdinary) kept += limits_.reserved_operators;
  if (running_ >= at_once - std::min(kept, at_once - 1)) return Fail(ErrTooManyExports);
  ++running_;
  ++clients_[client];
  return std::shared_ptr<Ticket>(new Ticket(*this, client, rank));
}

size_t Exports::InProgress() const {
  std::lock_guard l(mu_);
  return running_;
}

int64_t Exports::Spooled() const {
  std::lock_guard l(mu_);
  return spooled_[0] + spooled_[1] + spooled_[2];
}

void ServeExport(web::Context& c, db::Criteria criteria, db::AuditDb& db, Exports& exports,
                 const std::function<Result<std::string>()>& zone_name) {
  // Every matching record, oldest first.
  criteria.offset = 0;
  criteria.limit = 0;
  criteria.orderBy.clear();
  criteria.descending = false;
  // The selection comes first: without a database nothing else is tried.
  if (auto st = db.Open(); !st) {
    kExportLog.Warn("logd failed to find the logs from db: {}", st.error());
    throw server::HTTPErrorf(500, "failed to find the logs from db. error: {}", st.error());
  }

  // Counted until the download ends (or the request fails), whatever the client's pace.
  const web::AnswerClient who = server::LongAnswerClient(c.req);
  auto ticket = exports.Begin(who.key, who.rank);
  if (!ticket) {
    c.res.headers.Set("Retry-After", std::string(kExportRetryAfter));
    throw server::HttpError(503, ticket.error().message());
  }
  const int64_t spool_bound =
      exports.limits().spool_bytes > 0
          ? exports.limits().spool_bytes
          : std::max(Exports::kMinSpoolBytes, db.GetConfiguration().desiredDiskCacheSizeMB * 1'000'000);

  const std::string base = BaseName();
  auto dir = edgef::MakeWorkDir({"audit"}, "audits");
  if (!dir) FailFile(c, "failed to create file: ", dir.error());
  // The file goes before its count does.
  c.res.OnFinish([dir = *dir, ticket = *ticket]() mutable {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ticket.reset();
  });

  const std::string csv_path = *dir + "/" + base + ".csv";
  UniqueFd fd(::open(csv_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) FailFile(c, "failed to create file: ", PathError("open", csv_path, errno));
  CsvWriter csv(fd.get(), csv_path);
  if (auto st = csv.Write({"id", "category", "name", "severity", "message", "detail", "source", "sourceIp",
                           "createdAt"});
      !st) {
    FailFile(c, "write header to csv failed. error: ", st.error());
  }

  auto zone = zone_name();
  if (!zone) throw server::HTTPErrorf(500, "get time info failed: {}", zone.error());
  const db::DisplayZone display = db::DisplayZone::Named(*zone);

  // A selection that ended because its client hung up is no failure of the database.
  auto not_found = [&](const Error& err) {
    if (!c.req.ctx.Done()) kExportLog.Warn("logd failed to find the logs from db: {}", err);
    return server::HTTPErrorf(500, "failed to find the logs from db. error: {}", err);
  };
  auto sel = BatchedSelection::Begin(c, db, criteria, db::ReadOptions{.stop = c.req.ctx.Token()});
  if (!sel) throw not_found(sel.error());
  for (;;) {
    auto batch = (*sel)->Next(c.req.ctx.Token());
    if (!batch) throw not_found(batch.error());
    if (batch->empty()) break;
    // Counted before it is written, at the most its lines can take (every quote
    // doubled), so that the files never pass their bound; then at what they took.
    int64_t most = 0;
    for (const auto& e : *batch) {
      most += 2 * static_cast<int64_t>(e.category.size() + e.name.size() + e.severity.size() + e.message.size() +
                                       e.detail.size() + e.source.size() + e.sourceIp.size()) +
              kMostLineOverhead;
    }
    if (auto st = (*ticket)->Grow(csv.written() + most, spool_bound); !st) RefuseRoom(c, st.error());
    for (const auto& e : *batch) {
      std::string created;
      if (e.created) {
        const auto instant = floor<seconds>(e.created->instant);
        created = TimeRFC3339(instant, display.OffsetAt(e.created->instant));
      }
      const std::string id = std::to_string(e.id);
      auto st = csv.Write({id, e.category, e.name, e.severity, e.message, e.detail, e.source, e.sourceIp, created});
      if (!st) FailFile(c, "write data to csv failed. error: ", st.error());
    }
    (void)(*ticket)->Grow(csv.written(), spool_bound);  // less than counted: always fits
  }
  if (auto st = csv.Flush(); !st) FailFile(c, "write data to csv failed. error: ", st.error());
  fd.Reset();

  // The archive is made whole before its download begins, so that it goes out with its
  // length: a download cut short then reads as cut in any HTTP version, and a failure to
  // make it is still answered. Its bytes count with the CSV's until the CSV goes.
  const std::string archive_path = *dir + "/" + base + ".tar.gz";
  UniqueFd archive(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!archive.valid()) FailFile(c, "compress failed: ", PathError("open", archive_path, errno));
  const tar::Writer to_file = tar::FdWriter(archive.get(), archive_path);
  int64_t packed = 0;
  std::optional<Error> no_room;
  const tar::Writer out = [&](std::string_view data) -> Status {
    if (c.req.ctx.Done()) return Fail(Error::New("the client hung up"));
    if (auto st = (*ticket)->Grow(csv.written() + packed + static_cast<int64_t>(data.size()), spool_bound); !st) {
      no_room = st.error();
      return st;
    }
    packed += static_cast<int64_t>(data.size());
    return to_file(data);
  };
  if (auto st = tar::ToTarGZWriter({{.Name = csv_path, .IgnorePrefix = *dir}}, out, /*hex=*/false); !st) {
    if (no_room) RefuseRoom(c, *no_room);
    FailFile(c, "compress failed: ", st.error());
  }
  archive.Reset();
  if (::unlink(csv_path.c_str()) == 0) (void)(*ticket)->Grow(packed, spool_bound);  // less than counted: fits

  c.res.headers.Set("Content-Description", "File Transfer");
  c.res.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}.tar.gz\"", base));
  c.res.OneOffFile(200, std::string(kContentType), archive_path);
  // Only the time the client keeps the daemon waiting counts against it: making the
  // archive took none of it.
  c.res.MinPace(static_cast<uint64_t>(std::max<int64_t>(exports.limits().min_pace, 1)), exports.limits().pace_grace);
  c.res.OnSent([source = server::GetUserName(c.req), source_ip = server::GetUserOrigin(c.req)] {
    (void)client::post("MA08", source, source_ip, client::Detail(), {});
  });
}

}  // namespace orvel::edge::audit
