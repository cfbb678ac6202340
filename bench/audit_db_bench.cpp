// Audit database figures: the insert rate of AddAudit (one transaction per record, as
// the service stores posts), and on a file of one million records the time of a
// filtered first page (count + 100 rows) and of a full rotation to the default
// desired size (deletions and VACUUM until the file is under 100 MB).
//
// Work files go below $TMPDIR (or /tmp); the million-record file is built once per run
// and copied for each rotation.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  o.dbPath = file.string();
  o.configPath = (WorkDir() / "data/audit/configuration.json").string();
  o.customDir = (WorkDir() / "audits.d").string();
  o.zoneName = []() -> orvel::Result<std::string> { return std::string("Asia/Taipei"); };
  o.maxSizeMB = [] { return std::optional<int64_t>(100'000); };
  return o;
}

// One million records of the catalogue's common kinds, about 250 bytes each on disk,
// created 1 ms apart, written in one transaction.
const fs::path& MillionRecordFile() {
  static const fs::path file = [] {
    fs::path f = WorkDir() / "million.db";
    fs::remove(f);
    {
      db::AuditDb adb(OptionsFor(f));
      (void)adb.AddAudit("MA05", "System", "", "Device reboot", "");  // creates the schema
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
    for (int i = 1; i < kRecords; ++i) {
      auto c = *models::BuiltinAudits().find(ids[i % 8]);
      std::string message = models::FormatMessage(c.second.messageF, {fmt::format("user{}", i % 97)});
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
    (void)(*raw)->Exec("COMMIT");
    return f;
  }();
  return file;
}

void BM_AddAudit(benchmark::State& state) {
  fs::path f = WorkDir() / "insert.db";
  fs::remove(f);
  db::AuditDb adb(OptionsFor(f));
  int64_t n = 0;
  for (auto _ : state) {
    auto st = adb.AddAudit("AA10", "admin", "192.168.1.10", "Account bob be locked.", R"({"uri":"/x"})");
    if (!st) state.SkipWithError(st.error().message().c_str());
    ++n;
  }
  state.SetItemsProcessed(n);
  fs::remove(f);
}
BENCHMARK(BM_AddAudit)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void BM_FindFiltered(benchmark::State& state) {
  db::AuditDb adb(OptionsFor(MillionRecordFile()));
  db::Criteria c;
  c.severities = {"alert", "notice"};
  c.sources = {"admin", "operator"};
  c.messages = {"USER4"};
  c.limit = 100;
  c.offset = static_cast<int64_t>(state.range(0));
  c.descending = true;
  int64_t total = 0;
  for (auto _ : state) {
    auto r = adb.Find(c);
    if (!r) state.SkipWithError(r.error().message().c_str());
    total = r ? r->total : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["matching"] = static_cast<double>(total);
}
BENCHMARK(BM_FindFiltered)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_FindAllFirstPage(benchmark::State& state) {
  db::AuditDb adb(OptionsFor(MillionRecordFile()));
  db::Criteria c;
  c.limit = 100;
  c.descending = true;
  for (auto _ : state) benchmark::DoNotOptimize(adb.Find(c));
}
BENCHMARK(BM_FindAllFirstPage)->Unit(benchmark::kMillisecond);

void BM_FullRotation(benchmark::State& state) {
  const fs::path& src = MillionRecordFile();
  fs::path f = WorkDir() / "rotate.db";
  int64_t before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(src, f, fs::copy_options::overwrite_existing);
    before = static_cast<int64_t>(fs::file_size(f));
    auto adb = std::make_unique<db::AuditDb>(OptionsFor(f));
    db::Configuration conf = db::DefaultConfiguration();  // 100 MB desired
    (void)adb->SetConfiguration(conf);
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
