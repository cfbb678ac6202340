// Load on the audit socket: N keep-alive connections, each on a thread of its own,
// POST "/audits" records for a fixed time and count the acknowledged ones (status 200);
// optionally one more connection lists filtered pages meanwhile. Reports posts per
// second and the p50/p99/max latency of a post (and of a list page).
//
//   audit_post_load --socket /run/orvel-edge/audit.sock -c 16 --seconds 5
//   audit_post_load --socket ... -c 16 --seconds 5 --list "/audits?severities=alert&limit=100"
//   audit_post_load --fill 1000000 --db /var/log/orvel-edge/audit.db    # then exits
//   audit_post_load --fill 160000 --varied --db ...
//
// --fill writes records straight into a database file (one transaction), in the form
// every release of the audit service reads, so that one file serves the services being
// compared. Its messages repeat a few dozen texts; with --varied they differ as a
// device's do over time (user and host names, paths, task and session ids, keys), so
// that the keyword index holds long lists for most trigrams of letters. Answers may be
// sent with a length or chunked.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "load.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::ConnectUnix;
using bench::WriteAll;

// Buffered reading of one connection's answers.
class Reader {
 public:
  // The descriptor is borrowed: nothing here closes it, so whoever connected must, and a Reader
  // built on a new descriptor replaces the old one together with its leftover bytes.
  explicit Reader(int fd) : fd_(fd) {}

  // One answer: true for a complete 200 answer; `body_bytes` gets its body's size.
  bool Answer(size_t& body_bytes) {
    size_t end;
    // The head may arrive in several pieces, so the search for the blank line is repeated after
    // each read; bytes beyond it stay in buf_ as the start of the body.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    const bench::Head head = bench::ReadHead(std::string_view(buf_).substr(0, end));
    buf_.erase(0, end + 4);
    // A negative length counts as an empty body; cast directly, -1 would become a huge size_t and
    // Skip would wait for bytes that never come.
    const size_t length = static_cast<size_t>(std::max(head.length, 0L));
    body_bytes = 0;
    if (head.chunked) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return false;
        }
        // Chunk sizes are hexadecimal: a line "1a" gives 26, and Skip(28) drops the data with the
        // CRLF behind it. The closing chunk "0" takes the same path, Skip(2) removing the final
        // CRLF before the loop ends.
        const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (!Skip(size + 2)) return false;
        body_bytes += size;
        if (size == 0) break;
      }
    } else {
      if (!Skip(length)) return false;
      body_bytes = length;
    }
    // The status is looked at only after the whole body has been consumed, so buf_ stands at the
    // next answer whatever the status was.
    return head.ok;
  }

 private:
  // Blocks until something arrives. A result of 0 means the peer closed the connection, a negative
  // one that the read failed; both end the current answer as incomplete.
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Drops n bytes without collecting them, so a large list page never piles up in memory. With 100
  // bytes buffered and n = 70000, the buffer is emptied, 69900 remain, and reading goes on until
  // the buffer holds the rest; what lies beyond n is kept.
  bool Skip(size_t n) {
    while (buf_.size() < n) {
      n -= buf_.size();
      buf_.clear();
      if (!Fill()) return false;
    }
    buf_.erase(0, n);
    return true;
  }
  int fd_;
  std::string buf_;
};

// The results of one connection. Each thread writes only its own element and main reads them after
// the join, so no lock is needed. Failed attempts have a latency entry too, hence errors is never
// larger than the number of latencies.
struct Figures {
  std::vector<double> latencies_us;
  long errors = 0;
};

// Empties the latency vectors by moving them out but leaves the error counts, which main still
// adds up afterwards for its exit status.
void Report(const std::string& label, std::vector<Figures>& per_thread, double seconds) {
  std::vector<std::vector<double>> latencies;
  long errors = 0;
  for (auto& f : per_thread) {
    latencies.push_back(std::move(f.latencies_us));
    errors += f.errors;
  }
  const std::vector<double> all = bench::MergeSorted(latencies);
  // Since failures are among the latencies, successes are the difference: 1000 entries with 10
  // errors over 5 seconds give 198 per second, while "done" shows 1000.
  const double ok = static_cast<double>(all.size()) - static_cast<double>(errors);
  fmt::print("{:<8} conns={:<3} done={:<8} errors={:<5} per_s={:<8.0f} p50={:.1f}ms p99={:.1f}ms max={:.1f}ms\n", label,
             per_thread.size(), all.size(), errors, ok / seconds, bench::Percentile(all, 0.50) / 1000,
             bench::Percentile(all, 0.99) / 1000, all.empty() ? 0.0 : all.back() / 1000);
}

// Messages of many kinds, from a fixed seed: names made of random letters, as a
// device's users, hosts and services are; paths; hexadecimal ids.
class VariedMessages {
 public:
  // The pools are drawn from the same generator as the messages, so changing the seed, a pool's
  // size or the order of these loops changes every text that follows.
  VariedMessages() : rng_(20240501) {
    for (int i = 0; i < 3000; ++i) users_.push_back(Word(4, 10));
    for (int i = 0; i < 2000; ++i) hosts_.push_back(Word(5, 12));
    for (int i = 0; i < 500; ++i) dirs_.push_back(Word(3, 9));
  }
  // The index selects only the sentence form, in a cycle of six; the words come from the
  // generator. Two calls with the same index therefore give different texts, and the result
  // depends on all the calls before it.
  std::string Next(long i) {
    static const char* const verbs[] = {"created", "deleted",  "changed",  "locked",   "unlocked",
                                        "enabled", "disabled", "uploaded", "verified", "restarted"};
    const char* verb = verbs[rng_() % std::size(verbs)];
    switch (i % 6) {
      case 0:
        return fmt::format("Account {} login success from 10.{}.{}.{}.", Pick(users_), rng_() % 256, rng_() % 256,
                           rng_() % 256);
      case 1: return fmt::format("File /{}/{}/{}.conf {} by {}.", Pick(dirs_), Pick(dirs_), Word(4, 12), verb, Pick(users_));
      // Each 64-bit number is padded to 16 digits, so a task id always has 32 hexadecimal digits.
      case 2: return fmt::format("Task task-{:016x}{:016x} of {} {}.", rng_(), rng_(), Pick(users_), verb);
      case 3: return fmt::format("Host name changed to {}-{}.", Pick(hosts_), Word(3, 6));
      case 4:
        return fmt::format("Service {}.service {} on {}, session {:016x}.", Word(5, 10), verb, Pick(hosts_), rng_());
      default: return fmt::format("Account {} {} key {} for {}.", Pick(users_), verb, Word(8, 16), Pick(hosts_));
    }
  }

 private:
  std::string Word(unsigned shortest, unsigned longest) {
    // The length includes both bounds: Word(4, 10) adds a remainder of 0 to 6 to 4.
    std::string w(shortest + rng_() % (longest - shortest + 1), 'a');
    for (char& ch : w) ch = static_cast<char>('a' + rng_() % 26);
    return w;
  }
  const std::string& Pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }
  std::mt19937_64 rng_;
  std::vector<std::string> users_, hosts_, dirs_;
};

// Appends to the tables if the file already has them, and otherwise creates them. Returns the
// process's exit status: 0 once the records are committed, 1 on a failure that it checks for.
int Fill(const std::string& path, long records, bool varied) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  const char* schema =
      "PRAGMA auto_vacuum = FULL;"
      "CREATE TABLE IF NOT EXISTS `audit_entries` (`id` integer PRIMARY KEY AUTOINCREMENT,`category` text,"
      "`name` text,`severity` text,`message` text,`detail` text,`source` text,`source_ip` text,`created` datetime);"
      "CREATE INDEX IF NOT EXISTS `idx_audit_entries_created` ON `audit_entries`(`created`);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  // Without an explicit transaction each INSERT would be committed on its own, which would make
  // filling a large file far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, "
                     "created) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &ins, nullptr);
  struct Kind {
    const char *category, *name, *severity;
  };
  // One kind in eight is an alert, so a fill of 1,000,000 records holds 125,000 that a filter on
  // that severity matches.
  const Kind kinds[] = {{"Account and Access", "loginSuccess", "notice"},
                        {"Account and Access", "accountLock", "alert"},
                        {"Configuration Update", "configurationChange", "notice"},
                        {"Maintenance", "networkConfigChange", "notice"},
                        {"Connection and Interface", "connectionStatusConnect", "notice"},
                        {"Performance and Health", "storageUsageNotice", "notice"},
                        {"Account and Access", "accountCreate", "notice"},
                        {"Maintenance", "deviceReboot", "notice"}};
  const char* sources[] = {"System", "admin", "operator", "Anonymous"};
  // Created 1 ms apart, the newest a minute ago.
  const auto start = std::chrono::system_clock::now() - std::chrono::minutes(1) - std::chrono::milliseconds(records);
  VariedMessages texts;
  for (long i = 1; i <= records; ++i) {
    const Kind& k = kinds[i % 8];
    // Cutting to milliseconds and then to seconds leaves a remainder of 0 to 999, printed with
    // three digits: 7 ms becomes ".007". The equal width keeps the text order of `created` the
    // same as the time order.
    const auto t = std::chrono::floor<std::chrono::milliseconds>(start + std::chrono::milliseconds(i));
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::string created = fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}+00:00", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)),
                                      (t - secs).count());
    // The plain form has 97 different texts, user0 to user96.
    std::string message = varied ? texts.Next(i) : fmt::format("Account user{} login success.", i % 97);
    std::string detail = fmt::format(R"({{"uri":"/api/v1/device/network/ethernets/eth{}"}})", i % 4);
    // The two remainders repeat together after 1000 records, which gives 1000 different addresses.
    std::string ip = fmt::format("192.168.{}.{}", i % 200, i % 250);
    // SQLite refuses new bindings on a statement that has been stepped and not reset; on the first
    // pass the reset does nothing.
    sqlite3_reset(ins);
    sqlite3_bind_text(ins, 1, k.category, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, k.name, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, k.severity, -1, SQLITE_STATIC);
    // The strings built in this pass are gone before the next one, while the statement keeps its
    // bindings across a reset, so SQLite is told to copy them. The literals outlive the statement
    // and are bound without a copy.
    sqlite3_bind_text(ins, 4, message.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, detail.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, sources[i % 4], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 7, ip.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 8, created.c_str(), -1, SQLITE_TRANSIENT);
    // Leaving here means the transaction is never committed, so none of this run's records stay in
    // the file.
    if (sqlite3_step(ins) != SQLITE_DONE) return 1;
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"POST load on the audit socket"};
  std::string socket_path, list_path, db_path;
  int connections = 16;
  double seconds = 5;
  long fill = 0;
  bool varied = false;
  app.add_option("--socket", socket_path, "the audit socket");
  app.add_option("-c", connections, "posting connections")->check(CLI::Range(1, 1024));
  app.add_option("--seconds", seconds, "how long to post");
  app.add_option("--list", list_path, "a list request sent in a loop on one more connection meanwhile");
  app.add_option("--fill", fill, "write this many records into --db and exit");
  app.add_option("--db", db_path, "database file for --fill");
  app.add_flag("--varied", varied, "with --fill: messages of many kinds and names, rather than a few dozen texts");
  CLI11_PARSE(app, argc, argv);
  // A fill ends the program before any connection is made; the socket options have no effect with
  // it.
  if (fill > 0) return Fill(db_path, fill, varied);

  std::atomic<bool> stop{false};
  std::vector<Figures> posts(static_cast<size_t>(connections));
  // A single element, in a vector only because Report takes one entry per connection.
  std::vector<Figures> lists(1);
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      Figures& mine = posts[static_cast<size_t>(t)];
      int fd = ConnectUnix(socket_path);
      Reader reader(fd);
      // The flag is read between requests, so a post already under way is finished and counted
      // after the time is up.
      for (long i = 0; !stop; ++i) {
        // Reached after a failed post or a failed connect. The new connection is made before the
        // clock starts, so its cost is not part of the post's latency, and the new Reader forgets
        // any half-read answer.
        if (fd < 0) {
          fd = ConnectUnix(socket_path);
          reader = Reader(fd);
        }
        // Doubled braces are fmt's escape for single ones. The detail is itself JSON inside a JSON
        // string, so its quotes keep their backslashes. Thread and counter in the message make
        // each post of a run different.
        const std::string body = fmt::format(
            R"({{"auditId":"AA04","source":"bench","sourceIp":"10.0.0.{}","message":"Account c{}-{} be created.","detail":"{{\"uri\":\"/api/v1/account/users\"}}"}})",
            t % 250, t, i);
        const std::string request = fmt::format(
            "POST /audits HTTP/1.1\r\nHost: _\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            body.size(), body);
        const auto start = Clock::now();
        size_t bytes = 0;
        const bool ok = fd >= 0 && WriteAll(fd, request) && reader.Answer(bytes);
        mine.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) {
          ++mine.errors;
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::thread lister;
  if (!list_path.empty()) {
    lister = std::thread([&] {
      int fd = ConnectUnix(socket_path);
      Reader reader(fd);
      const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: _\r\n\r\n", list_path);
      while (!stop) {
        const auto start = Clock::now();
        size_t bytes = 0;
        const bool ok = fd >= 0 && WriteAll(fd, request) && reader.Answer(bytes);
        lists[0].latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Unlike the posting threads, the lister does not reconnect: its first failure ends the
        // listing while the posts go on.
        if (!ok) {
          ++lists[0].errors;
          break;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  if (lister.joinable()) lister.join();
  // Measured after the joins, so the rates are taken over the real span, including the connects
  // and the last answers, rather than over the requested seconds.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  Report("post", posts, elapsed);
  if (!list_path.empty()) Report("list", lists, elapsed);
  long errors = 0;
  // Only failed posts make the exit status 1; a failed list request shows up in the printed line
  // alone.
  for (auto& f : posts) errors += f.errors;
  return errors == 0 ? 0 : 1;
}
