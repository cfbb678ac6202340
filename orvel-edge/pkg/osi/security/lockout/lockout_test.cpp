// The lock-out state against fixture files below a private root and a stand-in
// `faillock` that prints recorded output. Real PAM logins counted by pam_faillock need a
// private /etc in a mount namespace and are not exercised here.
#include "orvel-edge/pkg/osi/security/lockout/lockout.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::osi::lockout {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two of the three lines name faillock and none is a comment, so this stack reads as active.
constexpr std::string_view kActiveStack =
    "auth\trequisite\tpam_faillock.so preauth\n"
    "auth\t[success=1 default=ignore]\tpam_unix.so nullok\n"
    "auth\t[default=die]\tpam_faillock.so authfail\n";

// What faillock prints for an account: a header, then one line per record.
std::string Records(std::string_view user, const std::vector<std::pair<std::string, char>>& records) {
  // Neither header line ends in 'V' (the second ends in "Valid"), so the parser passes over both.
  std::string out = std::string(user) + ":\nWhen                Type  Source                                           Valid\n";
  for (const auto& [when, valid] : records) {
    out += when + " RHOST 192.0.2.7                                        " + valid + "\n";
  }
  return out;
}

// `t` as faillock writes it: in the local zone.
std::string LocalText(sys_seconds t) {
  const std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class LockoutTest : public ::testing::Test {
 protected:
  LockoutTest() {
    // Logs its arguments, each followed by '|', one line per run, so tests can check both how it
    // was called and whether it ran at all. An account's file goes to standard output; a file with
    // ".err" added goes to the error stream with exit status 1. An account with neither prints
    // nothing and succeeds.
    testutil::WriteFile(root_ / "bin/faillock", R"(#!/bin/sh
printf '%s|' "$@" >> "$ORVEL_ROOT/faillock.calls"; echo >> "$ORVEL_ROOT/faillock.calls"
[ "$1" = "--user" ] || exit 2
f="$ORVEL_ROOT/faillock/$2"
[ -f "$f" ] && cat "$f"
[ -f "$f.err" ] && { cat "$f.err" >&2; exit 1; }
exit 0
)",
                        0755);
    SetConf("deny = 3\nunlock_time = 600\n");
    SetStack(std::string(kActiveStack));
  }

  void SetConf(std::string_view text) const { testutil::WriteFile(root_ / "etc/security/faillock.conf", text); }
  void SetStack(std::string_view text) const { testutil::WriteFile(root_ / "etc/pam.d/common-auth", text); }
  void SetRecords(const std::string& user, std::string_view text) const {
    testutil::WriteFile(root_ / ("faillock/" + user), text);
  }
  // `n` valid records, the latest `ago` before now_.
  void SetFailures(const std::string& user, int n, std::chrono::seconds ago) const {
    std::vector<std::pair<std::string, char>> recs;
    // Counts down so the oldest record comes first, 10 s apart: with n = 3 and ago = 100 s the
    // records lie 120, 110 and 100 s before now_.
    for (int i = n - 1; i >= 0; --i) recs.emplace_back(LocalText(now_ - ago - std::chrono::seconds(10 * i)), 'V');
    SetRecords(user, Records(user, recs));
  }

  // Declared first because the environment members below build their values from its path.
  testutil::ScratchDir root_{"lockout_test"};
  testutil::ScopedEnv root_env_{"ORVEL_ROOT", root_.path().c_str()};
  // The old PATH stays behind the private bin directory, since the search of the PAM stack still
  // needs sh, cat and grep.
  testutil::ScopedEnv path_env_{"PATH", (root_ / "bin:" + std::getenv("PATH")).c_str()};
  testutil::ScopedEnv tz_{"TZ", "UTC"};
  const sys_seconds now_ = sys_days(std::chrono::year(2024) / 3 / 5) + 12h;
};

// Each line of the fixture stands for one parsing rule: whole and trailing comments, blanks, a
// bare word, a second '=', a carriage return to trim, a repeated key, and a last line without a
// newline.
TEST_F(LockoutTest, ConfigurationLines) {
  SetConf(
      "# a comment\n"
      "   \n"
      "deny = 5   # five tries\n"
      "silent\n"
      "dir=/var/run/faillock\n"
      "odd = a=b\n"
      "unlock_time = 60\r\n"
      "unlock_time = 120\n"
      "  fail_interval=30");
  auto keys = ReadConfFile(root_ / "etc/security/faillock.conf");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::map<std::string, std::string>{{"deny", "5"},
                                                      {"dir", "/var/run/faillock"},
                                                      {"fail_interval", "30"},
                                                      {"odd", "a=b"},
                                                      {"silent", ""},
                                                      {"unlock_time", "120"}}));
}

TEST_F(LockoutTest, ConfigurationFileErrors) {
  const std::string conf = root_ / "etc/security/faillock.conf";
  std::filesystem::remove(conf);
  EXPECT_EQ(ReadConfFile(conf).error().message(),
            "open " + conf + " failed: open " + conf + ": no such file or directory");
  // Opening a directory read-only succeeds and the first read fails, which reaches the read error
  // rather than the open error.
  std::filesystem::create_directory(conf);
  EXPECT_EQ(ReadConfFile(conf).error().message(), "scanner error: read " + conf + ": is a directory");
  std::filesystem::remove(conf);

  // The limit is exclusive and doesn't count the newline: 65535 characters still parse, while
  // 65536 are refused.
  SetConf("deny = 4\n" + std::string(64 * 1024 - 1, 'x') + "\n");
  EXPECT_TRUE(ReadConfFile(conf));
  // The second text has no newline at all, so it is refused because of the growing unfinished line
  // rather than a complete one.
  for (const std::string& text : {"deny = 4\n" + std::string(64 * 1024, 'x') + "\n", std::string(200 * 1024, 'x')}) {
    SetConf(text);
    EXPECT_EQ(ReadConfFile(conf).error().message(), "scanner error: bufio.Scanner: token too long");
  }
}

// Expected values are in the order Enable, Deny, FailIntervalSec, UnlockTimeSec. The twenty-digit
// unlock_time overflows 64 bits and falls back to 600, while the explicit 0 and -1 are kept.
TEST_F(LockoutTest, ConfigurationValues) {
  struct Case {
    std::string conf;
    Faillock want;
  } cases[] = {
      {"", {true, 3, 900, 600}},
      {"deny = 5 # comment\n", {true, 5, 900, 600}},
      {"deny = many\nunlock_time=0\n", {true, 3, 900, 0}},
      {"deny=+4\nfail_interval = -1\nunlock_time = 99999999999999999999\n", {true, 4, -1, 600}},
      {"deny = +-4\ndeny_root\n", {true, 3, 900, 600}},
  };
  for (const Case& c : cases) {
    SetConf(c.conf);
    auto f = ReadFaillockConfig();
    ASSERT_TRUE(f) << c.conf;
    EXPECT_EQ(*f, c.want) << c.conf;
  }
}

TEST_F(LockoutTest, WhetherThePamStackUsesFaillock) {
  // The search finds the commented line, so this is a successful answer of false; the stack set
  // further down, which doesn't mention faillock, is an error instead.
  SetStack("# auth required pam_faillock.so preauth\nauth required pam_unix.so\n");
  auto f = ReadFaillockConfig();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Enable);
  EXPECT_EQ(f->Deny, 3);

  SetStack("auth required pam_unix.so\n");
  auto none = ReadFaillockConfig();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "faillock is not named in " + root_ / "etc/pam.d/common-auth" + ": exit status 1");
  // With the file gone, cat passes nothing on and grep finds no match, so the answer is again an
  // error.
  std::filesystem::remove(root_ / "etc/pam.d/common-auth");
  EXPECT_FALSE(ReadFaillockConfig());
}

TEST_F(LockoutTest, RecordsInFaillockOutput) {
  // Only the 09:07 and 10:30 records count. The invalid one at 11:00 would be the latest if its
  // mark were ignored, "9:07:00" is one character short, "garbage" isn't a date, and the lone "V"
  // has no second field.
  const std::string text = Records("alice", {{"2024-03-05 09:07:00", 'V'},
                                             {"2024-03-05 11:00:00", 'I'},  // no longer valid
                                             {"2024-03-05 10:30:00", 'V'},
                                             {"2024-02-30 10:00:00", 'V'},  // no such day
                                             {"2024-03-05 9:07:00", 'V'}}) +
                           "garbage V\nV\n";
  Failures f = ParseFaillockOutput(text);
  EXPECT_EQ(f.Count, 2);
  EXPECT_EQ(f.Latest, sys_days(std::chrono::year(2024) / 3 / 5) + 10h + 30min);
  EXPECT_EQ(ParseFaillockOutput("").Count, 0);
  // The empty Latest matters to IsLocked, which checks it before working out an age.
  EXPECT_FALSE(ParseFaillockOutput("alice:\n").Latest);
}

// faillock formats its times in its local zone; they are read back in the same zone.
TEST_F(LockoutTest, RecordTimesAreReadInTheLocalZone) {
  const std::string text = Records("alice", {{"2024-03-05 09:07:00", 'V'}});
  const sys_seconds as_utc = sys_days(std::chrono::year(2024) / 3 / 5) + 9h + 7min;
  // POSIX zone strings carry the opposite sign to the usual offset: "JST-9" is nine hours ahead of
  // UTC, so 09:07 there is 00:07 UTC, and "EST5EDT" is five hours behind, giving 14:07 UTC. The
  // March date falls before summer time starts in both New York and Berlin.
  for (const auto& [zone, offset] : std::vector<std::pair<const char*, std::chrono::seconds>>{
           {"UTC", 0s}, {"JST-9", 9h}, {"EST5EDT", -5h}, {"Europe/Berlin", 1h}}) {
    testutil::ScopedEnv tz("TZ", zone);
    ::tzset();
    EXPECT_EQ(ParseFaillockOutput(text).Latest, as_utc - offset) << zone;
  }
  // Summer time where the zone has it.
  testutil::ScopedEnv tz("TZ", "Europe/Berlin");
  ::tzset();
  // Berlin is two hours ahead in July, so noon is 10:00 UTC. This depends on mktime being left to
  // decide about summer time (tm_isdst = -1).
  EXPECT_EQ(ParseFaillockOutput(Records("a", {{"2024-07-01 12:00:00", 'V'}})).Latest,
            sys_days(std::chrono::year(2024) / 7 / 1) + 10h);
}

// The cases at 599 s and 600 s pin the exact end of a lock. Those with unlock 0 or -1 show that
// age stops mattering, yet two failures still fall short of a deny of 3.
TEST_F(LockoutTest, TheLockDecision) {
  const auto at = [&](std::chrono::seconds ago) { return std::optional<sys_seconds>(now_ - ago); };
  struct Case {
    int64_t deny, unlock;
    Failures f;
    bool want;
  } cases[] = {
      {3, 600, {3, at(100s)}, true},
      {3, 600, {3, at(700s)}, false},
      {3, 600, {3, at(600s)}, false},
      {3, 600, {3, at(599s)}, true},
      {3, 600, {2, at(10s)}, false},
      {3, 600, {5, at(10s)}, true},
      {3, 0, {3, at(86400s * 30)}, true},
      {3, -1, {3, at(86400s)}, true},
      {3, 0, {2, at(1s)}, false},
  };
  for (const Case& c : cases) {
    // The failure message dereferences Latest, so every case in the table needs a time.
    EXPECT_EQ(IsLocked(c.deny, c.unlock, c.f, now_), c.want)
        << c.deny << " " << c.unlock << " " << c.f.Count << " " << (now_ - *c.f.Latest).count();
  }
}

TEST_F(LockoutTest, IsLock) {
  // Against deny 3 and unlock_time 600, alice has enough recent failures, bob's three are 100 s
  // too old, and carol's two are recent but too few.
  SetFailures("alice", 3, 100s);
  SetFailures("bob", 3, 700s);
  SetFailures("carol", 2, 5s);
  EXPECT_TRUE(IsLock("alice", now_));
  EXPECT_FALSE(IsLock("bob", now_));
  EXPECT_FALSE(IsLock("carol", now_));
  EXPECT_FALSE(IsLock("dave", now_));  // no records at all

  // Records printed on the error stream still count; the exit status doesn't matter.
  std::filesystem::rename(root_ / "faillock/alice", root_ / "faillock/alice.err");
  EXPECT_TRUE(IsLock("alice", now_));

  SetConf("deny = 0\n");
  // Alice's three records are still there, so the false comes from deny being 0.
  EXPECT_FALSE(IsLock("alice", now_));
  SetConf("deny = 3\nunlock_time = 0\n");
  // Bob's latest failure is 700 s old and had expired under 600; with unlock_time 0 it locks
  // again.
  EXPECT_TRUE(IsLock("bob", now_));
  // Only commented-out lines name faillock: the decision still applies.
  SetStack("#auth requisite pam_faillock.so preauth\n");
  EXPECT_TRUE(IsLock("bob", now_));
  // No line names it: no lock is reported.
  SetStack("auth required pam_unix.so\n");
  // The failed search makes ReadFaillockConfig return an error, which IsLock answers with false
  // although bob's records are unchanged.
  EXPECT_FALSE(IsLock("bob", now_));
}

TEST_F(LockoutTest, AccountNamesReachFaillockAsOneArgument) {
  // The quotes and semicolons would end a quoted shell word and run touch, so a shell anywhere on
  // the way would leave the file "pwned" behind.
  const std::string name = "x'; touch pwned; echo '";
  EXPECT_FALSE(IsLock(name, now_));
  EXPECT_EQ(testutil::ReadFile(root_ / "faillock.calls"), "--user|" + name + "|\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // A faillock that can't run counts as no failures.
  std::filesystem::remove(root_ / "bin/faillock");
  // Narrowed to the now empty private directory, so a faillock installed on the machine can't be
  // found in its place.
  testutil::ScopedEnv path("PATH", (root_ / "bin").c_str());
  EXPECT_EQ(GetFailures("alice").Count, 0);
}

TEST_F(LockoutTest, GetAccountLock) {
  SetFailures("alice", 3, 100s);
  SetFailures("bob", 1, 100s);
  SetFailures("carol", 4, 30s);
  auto state = GetAccountLock({"alice", "bob", "carol", "dave"}, now_);
  ASSERT_TRUE(state) << state.error().message();
  // Bob has a single failure and dave has no records; the two locked names keep the order in which
  // they were asked.
  EXPECT_THAT(state->Locked, ElementsAre("alice", "carol"));
  EXPECT_EQ(ToJson(*state).dump(),
            R"({"enable":true,"deny":3,"failIntervalSec":900,"unlockTimeSec":600,"locked":["alice","carol"]})");

  // Both zeros disappear from the JSON, while unlock_time, no longer set in the file, falls back
  // to 600 and is reported.
  SetConf("deny = 0\nfail_interval = 0\n");
  state = GetAccountLock({"alice", "carol"}, now_);
  ASSERT_TRUE(state);
  EXPECT_THAT(state->Locked, IsEmpty());
  EXPECT_EQ(ToJson(*state).dump(), R"({"enable":true,"unlockTimeSec":600,"locked":[]})");
  // The log still holds just the four runs of the first call, one per name and in order.
  EXPECT_EQ(testutil::ReadFile(root_ / "faillock.calls"), "--user|alice|\n--user|bob|\n--user|carol|\n--user|dave|\n")
      << "deny 0 asks faillock nothing";

  SetStack("auth required pam_unix.so\n");
  EXPECT_FALSE(GetAccountLock({"alice"}, now_));
  // The stack still doesn't name faillock, but the configuration file is read first, so its error
  // is the one returned.
  std::filesystem::remove(root_ / "etc/security/faillock.conf");
  auto missing = GetAccountLock({"alice"}, now_);
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the system's reason open.
  EXPECT_EQ(missing.error().message().rfind("open " + root_ / "etc/security/faillock.conf failed: ", 0), 0u);
}

// The lock-out's tools are platform tools of the request that reads it (the lock-out
// resource, a login): beyond its client's share they do not run, and the request is
// answered as busy.
TEST_F(LockoutTest, ItsToolsTakeTheirPlacesAmongThePlatformTools) {
  SetFailures("alice", 3, 100s);
  std::stop_source gone;
  gone.request_stop();  // refused at once rather than after a wait in line
  cmdutils::ToolClientScope scope(
      cmdutils::ToolClient{.key = "account 9", .rank = cmdutils::ToolRank::kOrdinary, .unbounded = false, .stop = gone.get_token()});
  // Holds the passes so the places stay taken; with the client's whole share in use, the next
  // request for a place must be refused.
  std::vector<admission::FairTurnstile::Pass> share;
  for (size_t i = 0; i < cmdutils::kToolsOfOneClient; ++i) {
    auto place = cmdutils::TakeToolPlace("test");
    ASSERT_TRUE(place);
    share.push_back(std::move(*place));
  }
  EXPECT_THROW((void)IsFaillockActive(root_ / "etc/pam.d/common-auth"), cmdutils::ToolsBusy);
  EXPECT_THROW((void)GetFailures("alice"), cmdutils::ToolsBusy);
  EXPECT_FALSE(std::filesystem::exists(root_ / "faillock.calls"));

  // One free place is enough for the whole question: the search of the PAM stack gives its place
  // back before faillock asks for one.
  share.pop_back();
  auto state = GetAccountLock({"alice"}, now_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_THAT(state->Locked, ElementsAre("alice"));
}

}  // namespace
}  // namespace orvel::edge::osi::lockout
