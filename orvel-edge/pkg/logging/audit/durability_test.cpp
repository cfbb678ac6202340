// An answered post survives the end of the process that stored it: the real program
// ("orvel-edge audit daemon") on a simulated device, four clients posting, a kill -9,
// and a restart; the keyword index and the records agree after a kill in the middle of
// posting and in the middle of indexing a file of an earlier release.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "orvel-edge/internal/sqlite/sqlite.h"
#include "orvel-edge/pkg/logging/audit/db/search_index.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::audit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDevice;

std::optional<Process> StartDaemon(const SimDevice& dev) {
  std::filesystem::remove(dev.Path("/tmp/.qxe_core_audit.ready"));
  auto p = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "audit", "daemon", "--log-file",
                                    dev.Path("/var/log/test-run.log")},
                           .output = Process::Output::kDiscard});
  if (!p) return std::nullopt;
  if (!testutil::WaitFor([&] { return std::filesystem::exists(dev.Path("/tmp/.qxe_core_audit.ready")); }, 60s)) {
    return std::nullopt;
  }
  return std::move(*p);
}

// The file's keyword index holds exactly its records' messages (SQLite's own check).
void ExpectIndexAgrees(sqlite::Sqlite& db) {
  // The newest records wait outside the index by design: taken in first.
  ASSERT_TRUE(db.Exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(db::IndexTail(db, 0).has_value());
  ASSERT_TRUE(db.Exec("COMMIT").has_value());
  auto st = db.Exec("INSERT INTO audit_messages(audit_messages, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// The ids of a list answer.
std::vector<int64_t> ListedIds(const UnixHttpClient& client, const std::string& query) {
  HttpRequest list;
  list.url = "http://_/audits?" + query;
  list.timeout = 30s;
  auto r = client.Do(list);
  EXPECT_TRUE(r.has_value() && r->status == 200);
  std::vector<int64_t> ids;
  if (!r) return ids;
  const json body = json::parse(r->body);
  for (const auto& e : body["data"]) ids.push_back(e["id"].get<int64_t>());
  return ids;
}

HttpResponse Post(const UnixHttpClient& client, const std::string& message) {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://_/audits";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json{{"auditId", "AA04"}, {"source", "tester"}, {"sourceIp", ""}, {"message", message}, {"detail", ""}}
                 .dump();
  req.timeout = 10s;
  auto r = client.Do(req);
  return r ? *r : HttpResponse{};
}

TEST(AuditDurabilityTest, EveryAnsweredPostSurvivesAKill9) {
  SimDevice dev;
  auto daemon = StartDaemon(dev);
  ASSERT_TRUE(daemon) << dev.ReadFile("/var/log/test-run.log");
  const std::string sock = dev.Path("/run/orvel-edge/audit.sock");

  std::mutex mu;
  std::set<std::string> answered;
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&, t] {
        UnixHttpClient client(sock);
        for (int i = 0; !stop; ++i) {
          const std::string message = fmt::format("Account p{}-{} be created.", t, i);
          if (Post(client, message).status / 100 == 2) {
            std::lock_guard lock(mu);
            answered.insert(message);
          }
        }
      });
    }
    // Killed in the middle of the posting, with transactions under way.
    ASSERT_TRUE(testutil::WaitFor([&] {
      std::lock_guard lock(mu);
      return answered.size() >= 400;
    }, 60s));
    ASSERT_TRUE(daemon->Signal(SIGKILL));
    EXPECT_EQ(daemon->Wait().signal, SIGKILL);
    stop = true;
  }
  std::set<std::string> acked;
  {
    std::lock_guard lock(mu);
    acked = answered;
  }

  // The file as the killed process left it: whole, and holding every answered record.
  auto raw = sqlite::Sqlite::Open(dev.Path("/var/log/orvel-edge/audit.db"));
  ASSERT_TRUE(raw.has_value());
  auto check = (*raw)->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value() && check->Step().value_or(false));
  EXPECT_EQ(check->ColumnText(0), "ok");
  ExpectIndexAgrees(**raw);
  std::set<std::string> stored;
  auto all = (*raw)->Prepare("SELECT message FROM audit_entries");
  while (all->Step().value_or(false)) stored.insert(all->ColumnText(0));
  raw->reset();
  size_t missing = 0;
  for (const auto& m : acked) missing += stored.count(m) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " answered";

  // The restarted service serves them, and stores more.
  daemon = StartDaemon(dev);
  ASSERT_TRUE(daemon) << dev.ReadFile("/var/log/test-run.log");
  UnixHttpClient client(sock);
  EXPECT_EQ(Post(client, "Account after be created.").status, 200);
  HttpRequest list;
  list.url = "http://_/audits?limit=0&sources=tester";
  list.timeout = 30s;
  auto r = client.Do(list);
  ASSERT_TRUE(r.has_value());
  json body = json::parse(r->body);
  std::set<std::string> listed;
  for (const auto& e : body["data"]) listed.insert(e["message"].get<std::string>());
  EXPECT_EQ(body["count"], listed.size());
  EXPECT_TRUE(listed.contains("Account after be created."));
  for (const auto& m : acked) EXPECT_TRUE(listed.contains(m)) << m;
  // The keyword index finds them as well (a page large enough to hold them all).
  EXPECT_EQ(ListedIds(client, "limit=1000000&messages=BE%20CREATED").size(), listed.size());
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait({.deadline = Process::Clock::now() + 30s}).exit_code, 0);
}

TEST(AuditDurabilityTest, AnOlderFileIsIndexedWhileServingAndAKill9LosesNothing) {
  SimDevice dev;
  const std::string file = dev.Path("/var/log/orvel-edge/audit.db");
  constexpr int kRecords = 100'000;
  {
    // The table as earlier releases left it, without the keyword index.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    auto raw = sqlite::Sqlite::Open(file);
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE((*raw)->Exec("CREATE TABLE `audit_entries` (`id` integer PRIMARY KEY AUTOINCREMENT,`category` text,"
                             "`name` text,`severity` text,`message` text,`detail` text,`source` text,"
                             "`source_ip` text,`created` datetime); BEGIN")
                    .has_value());
    auto ins = (*raw)->Prepare(
        "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) "
        "VALUES ('Account', 'accountLock', 'alert', ?, '', 'admin', '', '2024-05-01 08:00:00+00:00')");
    ASSERT_TRUE(ins.has_value());
    for (int i = 0; i < kRecords; ++i) {
      ins->Reset();
      ins->Bind(1, fmt::format("Account User{} be locked.", i % 997));
      ASSERT_TRUE(ins->Run().has_value());
    }
    ASSERT_TRUE((*raw)->Exec("COMMIT").has_value());
    // The first service may index only half of the records, however fast it indexes
    // and however late this test looks: the backlog's table is made beforehand as the
    // service's first open makes it (every record waits), with a trigger of the test's
    // own that refuses a step of the index past half. So the list below is answered,
    // and the kill comes, while the index is partial, whatever the load.
    ASSERT_TRUE((*raw)->Exec(fmt::format("CREATE TABLE `audit_messages_backlog` (`below` integer NOT NULL);"
                                         "INSERT INTO `audit_messages_backlog` VALUES ({0});"
                                         "CREATE TRIGGER `test_half_indexed` BEFORE UPDATE ON `audit_messages_backlog` "
                                         "WHEN NEW.below < {1} BEGIN SELECT RAISE(ABORT, 'held at half by the test'); END",
                                         kRecords, kRecords / 2))
                    .has_value());
  }
  // The records still waiting for the index (-1 before the index exists).
  auto waiting = [&]() -> int64_t {
    auto raw = sqlite::Sqlite::Open(file);
    if (!raw) return -1;
    auto st = (*raw)->Prepare("SELECT below FROM audit_messages_backlog");
    return st && st->Step().value_or(false) ? st->ColumnInt64(0) : -1;
  };

  auto daemon = StartDaemon(dev);
  ASSERT_TRUE(daemon) << dev.ReadFile("/var/log/test-run.log");
  UnixHttpClient client(dev.Path("/run/orvel-edge/audit.sock"));
  // Answers from the records while indexing; killed in the middle of it, once it has
  // indexed some.
  EXPECT_EQ(ListedIds(client, "limit=5&messages=user996%20").size(), 5u);
  ASSERT_TRUE(testutil::WaitFor([&] { return waiting() >= 0 && waiting() < kRecords; }, 60s));
  ASSERT_TRUE(daemon->Signal(SIGKILL));
  EXPECT_EQ(daemon->Wait().signal, SIGKILL);
  EXPECT_GT(waiting(), 0);

  // The restarted service goes on from where the killed one stopped, and its keyword
  // index then finds what the records hold.
  {
    auto raw = sqlite::Sqlite::Open(file);
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE((*raw)->Exec("DROP TRIGGER `test_half_indexed`").has_value());
  }
  daemon = StartDaemon(dev);
  ASSERT_TRUE(daemon) << dev.ReadFile("/var/log/test-run.log");
  EXPECT_EQ(Post(client, "Account user996 be created.").status, 200);
  ASSERT_TRUE(testutil::WaitFor([&] { return waiting() == 0; }, 120s));
  {
    auto raw = sqlite::Sqlite::Open(file);
    ASSERT_TRUE(raw.has_value());
    ExpectIndexAgrees(**raw);
    auto st = (*raw)->Prepare("SELECT count(*) FROM audit_entries");
    ASSERT_TRUE(st && st->Step().value_or(false));
    EXPECT_GE(st->ColumnInt64(0), kRecords + 1);
  }
  // 100 of the file's records name User996, and one posted.
  EXPECT_EQ(ListedIds(client, "limit=1000&messages=user996%20").size(), 101u);
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait({.deadline = Process::Clock::now() + 30s}).exit_code, 0);
}

}  // namespace
}  // namespace orvel::edge::audit
