/*
 * Checks the SQLite wrapper and the text form of stored times. The time cases are mostly tables
 * run through pure functions; the one that reads the clock pins the zone first. The database cases
 * work on real files in a scratch directory, and the checkpoint case opens one file twice, because
 * it is about what one connection may do to the log while the other writes or reads.
 */
#include "orvel-edge/internal/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "common/testing/testing.h"
#include "orvel-edge/internal/sqlite/time.h"

namespace orvel::edge::sqlite {
namespace {

using namespace std::chrono;

SysNanos At(sys_days day, nanoseconds since_midnight = {}) { return SysNanos(day) + since_midnight; }

// Each value goes through both writers and back through the parser, and equality covers the offset
// as well as the instant. In the last case 01:00 UTC less 3:30 is 21:30 the day before, and the
// single nanosecond keeps its leading zeros.
TEST(TimeText, WritesTheStoredFormAtTheValuesOwnOffset) {
  const sys_days may7 = 2024y / May / 7;
  struct Case {
    Time t;
    std::string stored, rfc3339;
  } cases[] = {
      {Utc(At(may7)), "2024-05-07 00:00:00+00:00", "2024-05-07T00:00:00Z"},
      {Time{At(may7, 12h + 3min + 9s + 123400us), hours(2)}, "2024-05-07 14:03:09.1234+02:00",
       "2024-05-07T14:03:09.1234+02:00"},
      {Time{At(may7, 1h + 1ns), -(hours(3) + minutes(30))}, "2024-05-06 21:30:00.000000001-03:30",
       "2024-05-06T21:30:00.000000001-03:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeText(c.t), c.stored);
    EXPECT_EQ(Rfc3339Nano(c.t), c.rfc3339);
    EXPECT_EQ(ParseTime(c.stored), c.t) << c.stored;
  }
}

// The instant is the written time less its offset, so 10:20:30.5 at -01:00 is 11:20:30.5 UTC. A
// tenth fraction digit is accepted and dropped. The year 9999 is a well-formed date, refused
// because SysNanos cannot hold it.
TEST(ParseTime, ReadsTheFormsTheStoreMayHold) {
  const sys_days day = 2024y / January / 15;
  struct Case {
    std::string text;
    std::optional<Time> want;
  } cases[] = {
      {"2024-01-15", Utc(At(day))},
      {"2024-01-15 10:20", Utc(At(day, 10h + 20min))},
      {"2024-01-15T10:20:30", Utc(At(day, 10h + 20min + 30s))},
      {"2024-01-15T10:20:30Z", Utc(At(day, 10h + 20min + 30s))},
      {"2024-01-15 10:20:30.5-01:00", Time{At(day, 11h + 20min + 30s + 500ms), -hours(1)}},
      {"2024-01-15 10:20:30.1234567891+00:00", Utc(At(day, 10h + 20min + 30s + 123456789ns))},
      {"", std::nullopt},
      {"never", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-01-15 24:00:00", std::nullopt},
      {"2024-01-15 10:20:30.", std::nullopt},
      {"2024-01-15 10:20:30+0100", std::nullopt},
      {"2024-01-15 10:20:30 trailing", std::nullopt},
      {"9999-01-01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

TEST(Now, CarriesTheLocalZonesOffset) {
  testutil::ScopedEnv tz("TZ", "Asia/Kolkata");
  // The C library keeps the zone in its own state, and localtime_r, which Now calls, need not look
  // at TZ again. Kolkata has no summer time, so the expected offset holds all year.
  tzset();
  const Time t = Now();
  EXPECT_EQ(t.offset, hours(5) + minutes(30));
  EXPECT_TRUE(TimeText(t).ends_with("+05:30"));
  EXPECT_LT(abs(t.instant - time_point_cast<nanoseconds>(system_clock::now())), seconds(5));
}

TEST(Transaction, RollsBackUnlessCommitted) {
  testutil::ScratchDir dir;
  auto db = Sqlite::Open(dir / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (v text)"));
  {
    Transaction tx(**db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*db)->Run("INSERT INTO t VALUES (?)", "dropped"));
  }
  {
    Transaction tx(**db);
    ASSERT_TRUE((*db)->Run("INSERT INTO t VALUES (?)", std::optional<std::string>{}));
    ASSERT_TRUE(tx.Commit());
  }
  // count(v) skips NULLs, so 1 and 0 together show that the first insert was undone and that an
  // absent optional is stored as NULL.
  auto st = (*db)->Prepare("SELECT count(*), count(v) FROM t");
  ASSERT_TRUE(st && st->Step().value_or(false));
  EXPECT_EQ(st->ColumnInt64(0), 1);  // only the committed row, whose value is NULL
  EXPECT_EQ(st->ColumnInt64(1), 0);
}

// The write-ahead log of a connection that leaves checkpoints to someone else is copied
// back by another connection, even one that has not read the file yet (SQLite's own
// checkpoint call copies nothing then), and a truncation empties it.
TEST(Checkpoint, AnotherConnectionCopiesTheLogBackAndTruncationEmptiesIt) {
  testutil::ScratchDir dir;
  const std::string path = dir / "t.db";
  auto writer = Sqlite::Open(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v blob)"));
  (*writer)->TakeOverCheckpoints();
  // Each insert commits by itself and adds at least one frame. With 4096-byte pages a frame takes
  // 4120 bytes, so 300 commits make at least 1,236,000 bytes of log.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE((*writer)->Exec("INSERT INTO t VALUES (randomblob(3000))"));
  EXPECT_GE((*writer)->LogFrames(), 300);
  const auto wal = [&] { return std::filesystem::file_size(path + "-wal"); };
  ASSERT_GT(wal(), 1'000'000u);
  ASSERT_LT(std::filesystem::file_size(path), 100'000u);  // nothing copied by itself

  auto other = Sqlite::Open(path);
  ASSERT_TRUE(other);
  auto copied = (*other)->CheckpointPassive();
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(*copied);
  EXPECT_GT(std::filesystem::file_size(path), 900'000u);

  // A reader inside a snapshot holds the truncation up until the wait ends.
  ASSERT_TRUE((*writer)->Exec("INSERT INTO t VALUES (1)"));
  // BEGIN alone takes no snapshot; the SELECT does, and holds it until COMMIT. Being held up is
  // reported as the value false, not as an error.
  ASSERT_TRUE((*other)->Exec("BEGIN; SELECT count(*) FROM t"));
  auto held = (*writer)->CheckpointTruncate(std::chrono::milliseconds(10));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  ASSERT_TRUE((*other)->Exec("COMMIT"));
  auto emptied = (*writer)->CheckpointTruncate(std::chrono::milliseconds(10));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(*emptied);
  EXPECT_EQ(wal(), 0u);
}

// A connection's statements stop once its stop token is requested, and run again once
// the token is taken away.
TEST(StopWhen, InterruptsStatementsOfTheConnection) {
  testutil::ScratchDir dir;
  auto db = Sqlite::Open(dir / "t.db");
  ASSERT_TRUE(db);
  // Without a LIMIT this recursion never ends, so Exec returns only if the progress handler stops
  // it.
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  std::stop_source stop;
  stop.request_stop();
  (*db)->StopWhen(stop.get_token());
  auto st = (*db)->Exec(endless);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "interrupted");
  (*db)->StopWhen({});
  // 100,000 rows take far more than the 1000 steps between looks at the token, so a handler still
  // in place would interrupt this too.
  EXPECT_TRUE((*db)->Exec("SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "LIMIT 100000) SELECT i FROM n)"));
}

}  // namespace
}  // namespace orvel::edge::sqlite
