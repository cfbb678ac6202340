// The audit export: every record that meets a request's filters, oldest first, as one
// CSV file packed into a tar.gz download ("Audit-2024-05-01T080000.tar.gz" holding
// "Audit-2024-05-01T080000.csv").
//
//   ServeExport(c, criteria, db, exports, db::DeviceZoneName);
//
// The rows go from the database, a batch at a time (selection.h), into the CSV file on
// disk (a fixed buffer, so a table of any size costs the memory of one batch), the CSV
// is packed into the archive file beside it (and then removed), and the archive is
// sent from disk after the handler returns, with its length: a download cut short reads
// as cut whatever the client's HTTP version, and a failure to make the archive is still
// answered with its status. The archive is new at every request, so Range and dates
// are not honoured. The work directory is removed when the request ends, whatever its
// outcome.
//
// Files waiting for a client that may never take them are bounded (Exports): one
// client (an account, or a local process) has at most a few exports in progress, the
// daemon a few more, and their files together take at most a bounded number of bytes;
// an export is counted from its start until its download ends. Their files also take
// their room from the disk's budget that they share with uploads (web::SpoolBudget), by
// the same parts and shares. Beyond a bound the export is refused with 503 and
// "Retry-After" before its download begins (the CSV and the archive count while both
// exist); a file that could never fit, or that fails for want of room, answers 507.
// Places are kept for administrators, and more for operators (accounts that may change
// the device), and the files of each are bounded apart from the others', so that no
// number of other accounts keeps an administrator from exporting the audit trail, nor
// any number of readers an operator. A download must keep a minimum pace after a grace
// period (web::Response::MinPace: only the time the daemon waits for the client
// counts): one that falls behind is cut (the connection aborted, as for any failure
// after the first byte), and its place and file are given back, so an export holds its
// place for a bounded time.
//
// CsvWriter is not thread-safe; Exports and ServeExport may be used from any number of
// request threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"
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
  // Bytes written so far, those still in the buffer included.
  int64_t written() const { return written_; }

  // Whether a field must be enclosed in double quotes.
  static bool NeedsQuotes(std::string_view field);

 private:
  [[nodiscard]] Status Put(std::string_view data);

  int fd_;
  std::string name_;
  std::string buf_;
  int64_t written_ = 0;
};

inline const Error ErrTooManyClientExports = Error::New("too many audit exports of this client, try again later");
inline const Error ErrTooManyExports = Error::New("too many audit exports at once, try again later");
// The refusals of the disk that exports share with uploads (web::SpoolBudget): the
// client's share of it is full, or the part open to its rank is; or its file could
// never fit there, or could not be written for want of room.
inline const Error ErrNoRoomForClientExports =
    Error::New("not enough room for the audit exports of this client, try again later");
inline const Error ErrNoRoomForExports = Error::New("not enough room for audit exports at once, try again later");
inline const Error ErrExportNoSpace = Error::New("no space left on the device for the export");

// The exports in progress, each counted from Begin until its Ticket goes (the end of
// its download), and the bytes of their files.
class Exports {
 public:
  static constexpr int64_t kMinSpoolBytes = 256LL * 1000 * 1000;
  // The download's minimum pace, in bytes of the archive a second, kept from the end
  // of the grace on: at kMinPace (128 kbit/s) a person on a weak cellular link still
  // takes the export of a full log (tens of MB compressed) in well under an hour.
  static constexpr int64_t kMinPace = 16 * 1024;
  static constexpr std::chrono::seconds kPaceGrace{60};

  struct Limits {
    size_t at_once = 8;     // in progress in all
    size_t per_client = 2;  // of one client
    size_t reserved = 2;    // of at_once, only administrators' exports take these
    // Of at_once beside those, only operators' and administrators' exports take these:
    // one operator's share, so that readers' exports, however many, leave an operator
    // its own two.
    size_t reserved_operators = 2;
    // The files of readers' exports together; 0: the larger of kMinSpoolBytes and the
    // database's desired size (an export of the whole database fits when alone: its
    // file is smaller than the database, which holds indexes beside the records).
    // Operators' files are bounded so apart from the readers', and administrators'
    // apart from both: readers' files never keep an operator's export out.
    int64_t spool_bytes = 0;
    // A download's minimum pace and the grace before it counts.
    int64_t min_pace = kMinPace;
    std::chrono::milliseconds pace_grace = kPaceGrace;
  };

  // One export in progress and the bytes its file holds.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Counts the file at `bytes` now, and holds them of the spool; nothing counted when
    // the files of all exports of its rank would then pass `bound` (ErrTooManyExports)
    // or the spool has no room for them (ErrNoRoomForClientExports, ErrNoRoomForExports,
    // ErrExportNoSpace).
    [[nodiscard]] Status Grow(int64_t bytes, int64_t bound);

   private:
    friend class Exports;
    Ticket(Exports& owner, std::string client, web::Rank rank)
        : owner_(owner), client_(std::move(client)), rank_(rank) {}
    Exports& owner_;
    const std::string client_;
    const web::Rank rank_;  // whose files its file counts among
    int64_t bytes_ = 0;
  };

  // `spool`: the disk the files are written to, shared with uploads; nullptr: bounded
  // by the limits alone.
  explicit Exports(Limits limits, std::shared_ptr<web::SpoolBudget> spool = nullptr)
      : limits_(limits), spool_(std::move(spool)) {}
  Exports(const Exports&) = delete;
  Exports& operator=(const Exports&) = delete;

  // A place for an export of `client`; ErrTooManyClientExports or ErrTooManyExports.
  // Only an administrator's export (`rank` kPrivileged) takes the places kept for them,
  // only an operator's or an administrator's those kept for operators.
  [[nodiscard]] Result<std::shared_ptr<Ticket>> Begin(const std::string& client,
                                                      web::Rank rank = web::Rank::kOrdinary);
  const Limits& limits() const { return limits_; }
  // Exports in progress, and the bytes of their files.
  size_t InProgress() const;
  int64_t Spooled() const;

 private:
  const Limits limits_;
  const std::shared_ptr<web::SpoolBudget> spool_;
  mutable std::mutex mu_;
  size_t running_ = 0;                       // guarded by mu_
  // The bytes of the files of exports, by web::Rank: readers' (and local processes'),
  // operators', administrators'.
  int64_t spooled_[3] = {0, 0, 0};           // guarded by mu_
  std::map<std::string, size_t> clients_;    // guarded by mu_; clients with exports in progress
};

// Answers an export request (see above). Failures before the download begins are thrown
// as HttpError 500 (503 beyond a bound of `exports` or its share of the spool, 507 when
// its files cannot be written for want of room, without their path); a failure while
// sending aborts the connection, short of the declared length, so the client cannot
// take a cut-short archive for a whole one, and so does a download that falls behind
// the minimum pace. A complete download posts MA08 as the acting user of the request.
void ServeExport(web::Context& c, db::Criteria criteria, db::AuditDb& db, Exports& exports,
                 const std::function<Result<std::string>()>& zone_name);

}  // namespace orvel::edge::audit
