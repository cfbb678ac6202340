#include "orvel-edge/pkg/logging/audit/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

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

namespace orvel::edge::audit {
namespace {

using namespace std::chrono;

const edgef::Logger kExportLog("audit");

constexpr std::string_view kContentType = "application/tar+gz";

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

}  // namespace

bool CsvWriter::NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsUnicodeSpace(Utf8FirstRune(field));
}

Status CsvWriter::Put(std::string_view data) {
  buf_.append(data);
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
  if (int err = WriteAll(fd_, buf_); err != 0) return Fail(Errorf("write {}: {}", name_, ErrnoText(err)));
  buf_.clear();
  return {};
}

void ServeExport(web::Context& c, db::Criteria criteria, db::AuditDb& db,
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

  const std::string base = BaseName();
  auto dir = edgef::MakeWorkDir({"audit"}, "audits");
  if (!dir) throw server::HTTPErrorf(500, "failed to create file: {}", dir.error());
  c.res.OnFinish([dir = *dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });

  const std::string csv_path = *dir + "/" + base + ".csv";
  UniqueFd fd(::open(csv_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw server::HTTPErrorf(500, "failed to create file: open {}: {}", csv_path, ErrnoText(errno));
  CsvWriter csv(fd.get(), csv_path);
  if (auto st = csv.Write({"id", "category", "name", "severity", "message", "detail", "source", "sourceIp",
                           "createdAt"});
      !st) {
    throw server::HTTPErrorf(500, "write header to csv failed. error: {}", st.error());
  }

  auto zone = zone_name();
  if (!zone) throw server::HTTPErrorf(500, "get time info failed: {}", zone.error());
  const db::DisplayZone display = db::DisplayZone::Named(*zone);

  std::optional<Error> write_error;
  auto pass = AdmitSelection(c, db);
  auto found = db.FindEach(criteria, c.req.ctx.Token(), [&](const models::AuditEntry& e) -> Status {
    std::string created;
    if (e.created) {
      const auto instant = floor<seconds>(e.created->instant);
      created = TimeRFC3339(instant, display.OffsetAt(e.created->instant));
    }
    const std::string id = std::to_string(e.id);
    auto st = csv.Write({id, e.category, e.name, e.severity, e.message, e.detail, e.source, e.sourceIp, created});
    if (!st) write_error = st.error();
    return st;
  });
  pass->reset();
  if (write_error) throw server::HTTPErrorf(500, "write data to csv failed. error: {}", *write_error);
  if (!found) {
    // A selection that ended because its client hung up is no failure of the database.
    if (!c.req.ctx.Done()) kExportLog.Warn("logd failed to find the logs from db: {}", found.error());
    throw server::HTTPErrorf(500, "failed to find the logs from db. error: {}", found.error());
  }
  if (auto st = csv.Flush(); !st) throw server::HTTPErrorf(500, "write data to csv failed. error: {}", st.error());
  fd.Reset();

  c.res.headers.Set("Content-Description", "File Transfer");
  c.res.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}.tar.gz\"", base));
  const std::string source = server::GetUserName(c.req);
  const std::string source_ip = server::GetUserOrigin(c.req);
  c.res.Chunked(200, std::string(kContentType), [dir = *dir, source, source_ip](web::StreamWriter& w) {
    const tar::Writer out = [&w](std::string_view data) -> Status {
      if (!w.Write(data)) return Fail(Error::New("the client stopped taking the download"));
      return {};
    };
    if (auto st = tar::ToTarGZWriter({{.Name = dir, .IgnorePrefix = dir}}, out, /*hex=*/false); !st) {
      // The status is out already: the connection is cut so the archive reads as broken.
      throw server::HTTPErrorf(500, "compress failed: {}", st.error());
    }
    (void)client::post("MA08", source, source_ip, client::Detail(), {});
  });
}

}  // namespace orvel::edge::audit
