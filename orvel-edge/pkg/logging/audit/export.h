// The audit export: every record that meets a request's filters, oldest first, as one
// CSV file packed into a streamed tar.gz download ("Audit-2024-05-01T080000.tar.gz"
// holding "Audit-2024-05-01T080000.csv").
//
//   ServeExport(c, criteria, db, db::DeviceZoneName);
//
// The rows go from the database cursor into the CSV file on disk (a fixed buffer, so
// a table of any size costs the memory of one record), and the archive is streamed
// from that file to the client after the handler returns; the work directory is
// removed when the request ends, whatever its outcome.
//
// CsvWriter is not thread-safe; ServeExport may run on any number of request threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/db/audit_db.h"

namespace orvel::edge::audit {

// Comma-separated lines ended by a single line feed, with standard quoting: a field
// holding a comma, a double quote, a carriage return or a line feed, or beginning with
// white space, is enclosed in double quotes with its double quotes doubled. Written to
// a descriptor through a 4096-byte buffer.
class CsvWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  // `name` names the file in errors ("write <name>: no space left on device").
  CsvWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  [[nodiscard]] Status Write(const std::vector<std::string_view>& fields);
  [[nodiscard]] Status Flush();

  // Whether a field must be enclosed in double quotes.
  static bool NeedsQuotes(std::string_view field);

 private:
  [[nodiscard]] Status Put(std::string_view data);

  int fd_;
  std::string name_;
  std::string buf_;
};

// Answers an export request (see above). Failures before the download begins are thrown
// as HttpError 500; a failure while streaming aborts the connection, so the client
// cannot take a cut-short archive for a whole one. A complete download posts MA08 as
// the acting user of the request.
void ServeExport(web::Context& c, db::Criteria criteria, db::AuditDb& db,
                 const std::function<Result<std::string>()>& zone_name);

}  // namespace orvel::edge::audit
