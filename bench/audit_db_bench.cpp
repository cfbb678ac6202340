// Audit database figures, without HTTP: the rate of AddAudit from 1 to 64 threads
// (group commit), the list query (total + 100 records, as the list answer reads them)
// on a file of one million records for each filter kind (keywords found in no record,
// one, 0.1 %, 1 %, 11 % and 50 % of them), first page and offset 10,000,
// and a full rotation of that file to the default desired size.
//
// Work files go below $TMPDIR (or /tmp); the million-record file is built once per run
// (in one transaction, then opened once so that it gets its indexes) and copied for each
// rotation.
//
//   build-release/bin/audit_db_bench --benchmark_filter=List
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel::edge::audit;

constexpr int kRecords = 1'000'000;

fs::path WorkDir() {
  const char* tmp = std::getenv("TMPDIR");
  static const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / fmt::format("audit-bench-{}", ::getpid());
  fs::create_directories(dir / "data/audit");
  return dir;
}

db::AuditDb::Options OptionsFor(const fs::path& file) {
  db::AuditDb::Options o;
  o.db_path = file.string();
  o.config_path = (WorkDir() / "data/audit/configuration.json").string();
  o.custom_dir = (WorkDir() / "audits.d").string();
  o.zone_name = []() -> orvel::Result<std::string> { return std::string("Asia/Taipei"); };
  o.max_size_mb = [] { return std::optional<int64_t>(100'000); };
  return o;
}

// One million records of the catalogue's common kinds (eight names in five categories,
// one in eight an alert, four sources), about 250 bytes each, created 1 ms apart.
const fs::path& MillionRecordFile() {
  static const fs::path file = [] {
    fs::path f = WorkDir() / "million.db";
    fs::remove(f);
    {
      // The schema alone: a record stored now would be created after all the others.
      db::AuditDb adb(OptionsFor(f));
      (void)adb.Open();
    }
    auto raw = db::Sqlite::Open(f.string());
    if (!raw) std::abort();
    (void)(*raw)->Exec("BEGIN");
    auto ins = (*raw)->Prepare(
        "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    const char* ids[] = {"AA08", "AA10", "CU01", "MA26", "CI02", "PH03", "AA04", "MA05"};
    const char* sources[] = {"System", "admin", "operator", "Anonymous"};
    auto t = models::SysNanos(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
    for (int i = 0; i < kRecords; ++i) {
      auto c = *models::BuiltinAudits().find(ids[i % 8]);
      // One record names a user no other one does (the keyword found once).
      const std::string user = i == kRecords / 2 ? std::string("intruder") : fmt::format("user{}", i % 97);
      std::string message = models::FormatMessage(c.second.messageF, {user});
      ins->Reset();
      ins->Bind(1, c.second.category);
      ins->Bind(2, c.second.name);
      ins->Bind(3, c.second.severity);
      ins->Bind(4, message);
      ins->Bind(5, fmt::format(R"({{"uri":"/api/v1/device/network/ethernets/eth{}"}})", i % 4));
      ins->Bind(6, sources[i % 4]);
      ins->Bind(7, fmt::format("192.168.{}.{}", i % 200, i % 250));
      ins->Bind(8, models::StoredTimeText(t + std::chrono::milliseconds(i)));
      if (!ins->Run()) std::abort();
    }
    // Indexed as the service leaves its records: a build without a keyword index has
    // no such tables, and the statements fail harmlessly.
    (void)(*raw)->Exec("INSERT INTO audit_messages(audit_messages) VALUES ('rebuild')");
    (void)(*raw)->Exec("UPDATE audit_messages_tail SET above = (SELECT max(id) FROM audit_entries)");
    (void)(*raw)->Exec("COMMIT");
    return f;
  }();
  return file;
}

// The database every list benchmark reads, open for the whole run.
db::AuditDb& MillionRecordDb() {
  static db::AuditDb* adb = new db::AuditDb(OptionsFor(MillionRecordFile()));
  return *adb;
}

void BM_AddAudit(benchmark::State& state) {
  static std::unique_ptr<db::AuditDb> adb;
  const fs::path f = WorkDir() / "insert.db";
  if (state.thread_index() == 0) {
    adb.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(f.string() + suffix);
    adb = std::make_unique<db::AuditDb>(OptionsFor(f));
  }
  // Google Benchmark starts the timing of all threads together, after this setup.
  int64_t n = 0;
  for (auto _ : state) {
    auto st = adb->AddAudit("AA10", "admin", "192.168.1.10", "Account bob be locked.", R"({"uri":"/x"})");
    if (!st) state.SkipWithError(st.error().message().c_str());
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_AddAudit)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->MinTime(3.0)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The filter kinds, by the benchmark's first argument.
const char* const kKinds[] = {"none",   "source",  "name",        "category",    "severity",    "two-severities",
                              "time",   "nothing", "order-name",  "order-name-desc", "order-category",
                              "order-severity", "order-id-severity", "keyword", "keyword-rare", "combined",
                              "keyword-none", "keyword-one", "keyword-1pc", "keyword-half"};

db::Criteria CriteriaOf(int kind) {
  db::Criteria c;
  c.limit = 100;
  c.descending = true;
  switch (kind) {
    case 1: c.sources = {"admin"}; break;
    case 2: c.names = {"accountLock"}; break;
    case 3: c.categories = {"Maintenance"}; break;
    case 4: c.severities = {"alert"}; break;
    case 5: c.severities = {"alert", "notice"}; break;
    case 6: c.createdAfter = models::SysNanos(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}) + std::chrono::minutes(5); break;
    case 7: c.names = {"noSuchName"}; break;
    case 8: c.orderBy = "name"; c.descending = false; break;
    case 9: c.orderBy = "name"; break;
    case 10: c.orderBy = "category"; c.descending = false; break;
    case 11: c.orderBy = "severity"; break;
    case 12: c.orderBy = "id"; c.severities = {"alert"}; break;
    case 13: c.messages = {"USER4"}; break;
    case 14: c.messages = {"user96 login"}; break;
    case 15: c.severities = {"alert", "notice"}; c.sources = {"admin", "operator"}; c.messages = {"USER4"}; break;
    case 16: c.messages = {"no such word"}; break;
    case 17: c.messages = {"intruder"}; break;
    case 18: c.messages = {"user96"}; break;  // 1 in 97
    case 19: c.messages = {"ed."}; break;     // "locked.", "changed.", "connected.", "created.": 4 in 8
    default: break;
  }
  return c;
}

void BM_List(benchmark::State& state) {
  db::AuditDb& adb = MillionRecordDb();
  db::Criteria c = CriteriaOf(static_cast<int>(state.range(0)));
  c.offset = state.range(1);
  state.SetLabel(kKinds[state.range(0)]);
  int64_t total = 0;
  size_t rows = 0;
  for (auto _ : state) {
    auto r = adb.Find(c);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    total = r->total;
    rows = r->records.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["total"] = static_cast<double>(total);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_List)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kKinds)) - 1, 1), {0, 10'000}})
    ->Unit(benchmark::kMillisecond);

void BM_FullRotation(benchmark::State& state) {
  const fs::path& src = MillionRecordFile();
  (void)MillionRecordDb();  // the file has its indexes
  fs::path f = WorkDir() / "rotate.db";
  int64_t before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(src, f, fs::copy_options::overwrite_existing);
    before = static_cast<int64_t>(fs::file_size(f));
    auto adb = std::make_unique<db::AuditDb>(OptionsFor(f));
    db::Configuration conf = db::DefaultConfiguration();  // 100 MB desired
    (void)adb->SetConfiguration(conf);
    db::Criteria one;
    one.limit = 1;
    (void)adb->Find(one);  // opened before the timing starts
    state.ResumeTiming();
    adb->ClearAudits(false);
    state.PauseTiming();
    after = static_cast<int64_t>(fs::file_size(f));
    adb.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_before"] = static_cast<double>(before);
  state.counters["bytes_after"] = static_cast<double>(after);
  fs::remove(f);
}
BENCHMARK(BM_FullRotation)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(WorkDir());
  return 0;
}
