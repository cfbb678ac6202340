/*
 * Checks the Linux account back-end at two levels. The pure readers and name checks get literal
 * tool output or shadow fields and are compared with expected values in tables. The LinuxPAM
 * methods then run against real accounts in a sandbox: a test changes the system's state with
 * useradd, usermod, chage or chpasswd through RunCommand, calls the back-end, and compares its
 * answer with what the change should cause. Steps within such a test build on each other, so their
 * order matters; an ASSERT guards a setup step whose failure would make the later expectations
 * meaningless.
 */
#include "orvel-edge/pkg/osi/account/linux_pam.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/account_sandbox.h"
#include "common/testing/testing.h"

namespace orvel::edge::osi::account {
namespace {

using namespace std::chrono;
using testutil::RunCommand;

// The members are the fourth colon-separated field. A line with only three fields, an empty field
// and a blank one give an empty list, not an error. "alice, ,,bob" splits into "alice", " ", ""
// and "bob", of which two remain, and "carol,alice" stays unsorted.
TEST(ParseGroupMembers, ReadsTheFourthFieldInOrder) {
  struct Case {
    std::string out;
    std::vector<std::string> want;
  } cases[] = {
      {"orvel-edge:x:1001:\n", {}},
      {"orvel-edge:x:1001: \n", {}},
      {"orvel-edge:x:1001\n", {}},
      {"", {}},
      {"orvel-edge:x:1001:alice\n", {"alice"}},
      {"orvel-edge:x:1001:alice, ,,bob\n", {"alice", "bob"}},
      {"orvel-edge:x:1001:carol,alice\n", {"carol", "alice"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGroupMembers(c.out), c.want) << c.out;
}

TEST(ParsePasswordAge, ReadsTheLastChangeLine) {
  const std::string rest =
      "Password expires\t\t\t\t\t: never\n"
      "Account expires\t\t\t\t\t\t: never\n";
  // A value that is not a date in the form "May 07, 2024" still parses, with no change date: an
  // impossible day (Feb 30), a one-digit day and an ISO date all end that way. Only "password must
  // be changed" sets expired.
  struct Case {
    std::string value;
    PasswordAge want;
  } cases[] = {
      {"Jan 15, 2024", {false, sys_seconds(sys_days(2024y / January / 15))}},
      {"May 07, 2024", {false, sys_seconds(sys_days(2024y / May / 7))}},
      {"password must be changed", {true, std::nullopt}},
      {"never", {false, std::nullopt}},
      {"Feb 30, 2024", {false, std::nullopt}},
      {"May 7, 2024", {false, std::nullopt}},
      {"2024-05-07", {false, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto age = ParsePasswordAge("Last password change\t\t\t\t\t: " + c.value + "\n" + rest);
    ASSERT_TRUE(age) << c.value;
    EXPECT_EQ(*age, c.want) << c.value;
  }
  // Failure is kept for output that cannot be read at all: no "Last password change" line, or such
  // a line without its colon. Each has its own message.
  auto none = ParsePasswordAge(rest);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "call chage command failed, err: no any line output");
  auto no_separator = ParsePasswordAge("Last password change never\n");
  ASSERT_FALSE(no_separator);
  EXPECT_EQ(no_separator.error().message(), "failed to extract last password change date");
}

// The decision rests on the refusal text alone, so even empty output counts as an administrator.
// The reader is therefore fit only for the output of a sudo call that exited 0.
TEST(ParseSudoList, OnlyTheRefusalTextMeansNoAdministrator) {
  EXPECT_FALSE(ParseSudoList("User bob is not allowed to run sudo on vm.\n"));
  EXPECT_TRUE(ParseSudoList("User root may run the following commands on vm:\n    (ALL : ALL) ALL\n"));
  EXPECT_TRUE(ParseSudoList(""));
}

TEST(LoginRefusalOf, ReadsTheShadowEntryAsPamUnixDoes) {
  // The time is mid-afternoon, not midnight, so a limit at today's midnight has already passed
  // while tomorrow's is still ahead. That separates "expires today" (refused now) from "expires
  // tomorrow" (refused from then on).
  const sys_seconds now = sys_days(2024y / June / 10) + hours(15);  // day 19884
  const long today = 19884;
  // Turns a shadow day number into the UTC midnight that starts it. A password changed on day c
  // with maximum m is good through day c + m, so refusal starts at midnight of c + m + 1: changed
  // 30 days ago with a maximum of 30, it is on its last day and ends tomorrow; changed 31 days
  // ago, it is refused already. With both limits set the nearer wins: today + 5 beats today - 10 +
  // 30 + 1 = today + 21.
  const auto midnight = [](long day) { return sys_seconds(days(day)); };
  struct Case {
    std::string what;
    ShadowEntry entry;
    LoginRefusal want;
  } cases[] = {
      {"plain", {"$y$hash", today - 10, 99999, -1}, {false, std::nullopt}},
      {"ageing", {"$y$hash", today - 10, 9999, -1}, {false, midnight(today - 10 + 9999 + 1)}},
      {"no ageing at all", {"$y$hash", today - 10, -1, -1}, {false, std::nullopt}},
      {"locked (usermod -L)", {"!$y$hash", today - 10, -1, -1}, {true, std::nullopt}},
      {"no password login", {"*", today - 10, -1, -1}, {true, std::nullopt}},
      {"expired long ago (chage -E 0)", {"$y$hash", today - 10, -1, 0}, {true, std::nullopt}},
      {"expires today", {"$y$hash", today - 10, -1, today}, {true, std::nullopt}},
      {"expires tomorrow", {"$y$hash", today - 10, -1, today + 1}, {false, midnight(today + 1)}},
      {"past its maximum age", {"$y$hash", today - 31, 30, -1}, {true, std::nullopt}},
      {"on its last day", {"$y$hash", today - 30, 30, -1}, {false, midnight(today + 1)}},
      {"must be changed (chage -d 0)", {"$y$hash", 0, 30, -1}, {false, std::nullopt}},
      {"the earlier of two ends", {"$y$hash", today - 10, 30, today + 5}, {false, midnight(today + 5)}},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginRefusalOf(c.entry, now), c.want) << c.what;
}

TEST(CheckName, RefusesWhatCouldChangeWhatATookDoes) {
  // A leading dash would be read as an option, a colon ends the name in chpasswd input, and a line
  // break starts another entry there. The explicit length 3 keeps the embedded NUL in the view;
  // built from the literal alone it would stop at "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("-r"), std::string_view("a:b"),
                               std::string_view("a\nroot"), std::string_view("a\r"), std::string_view("a\0b", 3)}) {
    auto st = CheckName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(ErrInvalidUserName));
  }
  EXPECT_TRUE(CheckName("alice.b-c_d@e"));
  for (std::string_view bad : {std::string_view("pw\nroot:x"), std::string_view("pw\r"), std::string_view("p\0w", 3)}) {
    EXPECT_FALSE(CheckPassword(bad));
  }
  // A colon is fine in a password, unlike in a name: chpasswd splits its line at the first colon,
  // so the later ones belong to the password.
  EXPECT_TRUE(CheckPassword("it's a: pass"));
}

// Whether `at` is the day of a password change made since `since`: the change and the
// check may fall on either side of midnight.
bool ChangedSince(const std::optional<sys_seconds>& at, sys_days since) {
  // `at` is a midnight, so it is compared with whole days: the day taken before the change as
  // lower bound, today as upper. An absent date is false.
  return at && *at >= since && *at <= floor<days>(system_clock::now());
}

// Real accounts, inside the sandbox.
class LinuxPAMTest : public ::testing::Test {
 protected:
  void SetUp() override { ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}}); }

  // The login shell is the last field of the passwd entry, returned with its line break, which is
  // why expectations end in "\n". For an unknown name the output is empty, rfind gives npos, npos
  // + 1 wraps to 0, and the result is an empty string.
  static std::string Shell(const std::string& name) {
    std::string out;
    RunCommand({"getent", "passwd", name}, &out);
    return out.substr(out.rfind(':') + 1);
  }

  LinuxPAM pam_;
};

TEST_F(LinuxPAMTest, CreateLogInChangePasswordDelete) {
  // Spaces, quotes and a colon would break a password passed through a shell or split at the wrong
  // colon; the Auth calls below show that both arrive unchanged.
  const std::string first = "first pass'word", second = "Sec0nd \"pw\" with: colon";
  const sys_days before = floor<days>(system_clock::now());
  auto made = pam_.CreateUser("alice", first, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Name, "alice");
  EXPECT_GT(made->Uid, 0);
  EXPECT_FALSE(made->IsAdmin);
  EXPECT_FALSE(made->IsExpired);
  EXPECT_TRUE(ChangedSince(made->ChangedPasswordAt, before));
  EXPECT_EQ(Shell("alice"), "/usr/sbin/nologin\n");
  struct stat st {};
  EXPECT_EQ(::stat("/home/alice", &st), 0);

  // The account was made with the nologin shell, and its password is still accepted: the shell
  // plays no part in this check.
  EXPECT_EQ(pam_.Auth("alice", first, {"test"}), AuthResult::kAccepted);
  EXPECT_EQ(pam_.Auth("alice", "wrong", {"test"}), AuthResult::kRefused);
  EXPECT_TRUE(pam_.IsExist("alice"));

  ASSERT_TRUE(pam_.UpdateUserNewPassword("alice", second));
  EXPECT_EQ(pam_.Auth("alice", second, {"test"}), AuthResult::kAccepted);
  EXPECT_EQ(pam_.Auth("alice", first, {"test"}), AuthResult::kRefused);
  // A right password that must be changed still counts: the login restricts the account.
  ASSERT_EQ(RunCommand({"chage", "-d", "0", "alice"}), 0);
  EXPECT_EQ(pam_.Auth("alice", second, {"test"}), AuthResult::kAccepted);
  // A password past its maximum age is not one the login knows to restrict (its age
  // reads as a date): PAM's refusal stands.
  ASSERT_EQ(RunCommand({"chage", "-d", "2020-01-01", "-M", "30", "alice"}), 0);
  EXPECT_FALSE(pam_.IsExpired("alice"));
  EXPECT_EQ(pam_.Auth("alice", second, {"test"}), AuthResult::kRefused);

  ASSERT_TRUE(pam_.DeleteUser("alice"));
  EXPECT_FALSE(pam_.HasAccount("alice"));
  EXPECT_FALSE(pam_.IsExist("alice"));
  EXPECT_NE(::stat("/home/alice", &st), 0);
}

TEST_F(LinuxPAMTest, ListsMembersWithAgeAdminAndUid) {
  const sys_days before = floor<days>(system_clock::now());
  for (const char* name : {"bob", "carol", "dave", "erin"}) ASSERT_EQ(RunCommand({"useradd", "-m", name}), 0);
  // Carol joins the group before bob although bob's account is older, so the group line reads
  // carol, bob, erin. The listing is expected in that order, not by name or uid.
  ASSERT_EQ(RunCommand({"usermod", "-aG", "orvel-edge,sudo", "carol"}), 0);  // a sudoer
  ASSERT_EQ(RunCommand({"usermod", "-aG", "orvel-edge", "bob"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "bob:pw-of-bob\n"), 0);
  ASSERT_EQ(RunCommand({"chage", "-d", "0", "carol"}), 0);  // must change at next login
  // "dave" has orvel-edge as primary group only: not a member. "ghost" has no account.
  ASSERT_EQ(RunCommand({"usermod", "-g", "orvel-edge", "dave"}), 0);
  ASSERT_EQ(RunCommand({"gpasswd", "-a", "erin", "orvel-edge"}), 0);
  // Edits the group file directly to append a member that has no account. The listing must skip it
  // rather than fail, hence three users below and not four.
  ASSERT_EQ(RunCommand({"sed", "-i", "s/^orvel-edge:\\(.*\\)$/orvel-edge:\\1,ghost/", "/etc/group"}), 0);

  auto all = pam_.GetAllUsers();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "carol");
  EXPECT_EQ((*all)[1].Name, "bob");
  EXPECT_EQ((*all)[2].Name, "erin");
  EXPECT_TRUE((*all)[0].IsAdmin);
  EXPECT_TRUE((*all)[0].IsExpired);
  // For a password that must be changed, chage prints a phrase in place of the date, so no change
  // date can be given.
  EXPECT_FALSE((*all)[0].ChangedPasswordAt);
  EXPECT_FALSE((*all)[1].IsAdmin);
  EXPECT_FALSE((*all)[1].IsExpired);
  EXPECT_TRUE(ChangedSince((*all)[1].ChangedPasswordAt, before));

  // One account read alone gives what the listing gives.
  for (const PlatformUser& u : *all) {
    auto one = pam_.GetUser(u.Name);
    ASSERT_TRUE(one) << u.Name;
    EXPECT_EQ(*one, u);
    auto by_uid = pam_.GetUserByUid(u.Uid);
    // Two layers are tested: the outer result says the lookup worked, the inner optional that a
    // member has this uid. An unknown uid is thus a success holding nothing, while GetUser reports
    // an unknown name as an error.
    ASSERT_TRUE(by_uid && *by_uid) << u.Name;
    EXPECT_EQ(**by_uid, u);
  }
  EXPECT_TRUE(pam_.IsAdmin("carol"));
  EXPECT_FALSE(pam_.IsAdmin("bob"));
  EXPECT_TRUE(pam_.IsExpired("carol"));
  EXPECT_FALSE(pam_.IsExpired("bob"));
  EXPECT_FALSE(pam_.IsExist("dave"));
  EXPECT_FALSE(pam_.IsExist("ghost"));
  EXPECT_TRUE(pam_.HasAccount("dave"));
  // Any account's uid, member or not; a uid no account has, or none can.
  std::string dave_uid;
  ASSERT_EQ(RunCommand({"id", "-u", "dave"}, &dave_uid), 0);
  EXPECT_TRUE(pam_.HasUid(std::stoll(dave_uid)));
  EXPECT_TRUE(pam_.HasUid((*all)[0].Uid));
  EXPECT_FALSE(pam_.HasUid(987654));
  EXPECT_FALSE(pam_.HasUid(-1));

  auto dave = pam_.GetUser("dave");
  ASSERT_FALSE(dave);
  EXPECT_EQ(dave.error().message(), "user dave not found");
  auto nobody = pam_.GetUserByUid(987654);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
}

// What the OS does to an account's logins shows in its listing: a lock, an expiry, a
// password past its age; the PAM check agrees.
TEST_F(LinuxPAMTest, ListsWhetherTheOsLetsTheAccountLogIn) {
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", "judy"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "judy:judy-password\n"), 0);
  auto user = pam_.GetUser("judy");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_FALSE(user->LoginRefused);
  EXPECT_FALSE(user->LoginRefusedFrom);
  const auto today = floor<days>(system_clock::now());
  // A day as chage takes it: YYYY-MM-DD.
  const auto day = [](sys_days d) {
    const year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(buf);
  };
  // Each change is undone before the next case. Without that, the lock from the first case would
  // still refuse the login in the last one, which expects it to be accepted until the expiry day
  // comes.
  struct Case {
    std::vector<std::string> change, undo;
    bool refused;
    std::optional<sys_seconds> from;
  } cases[] = {
      {{"usermod", "-L", "judy"}, {"usermod", "-U", "judy"}, true, std::nullopt},
      {{"chage", "-E", "0", "judy"}, {"chage", "-E", "-1", "judy"}, true, std::nullopt},
      {{"chage", "-d", "2020-01-01", "-M", "30", "judy"}, {"chage", "-d", day(today), "-M", "-1", "judy"}, true,
       std::nullopt},
      {{"chage", "-E", day(today + days(3)), "judy"}, {"chage", "-E", "-1", "judy"}, false,
       sys_seconds(today + days(3))},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RunCommand(c.change), 0) << c.change[1];
    user = pam_.GetUser("judy");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->LoginRefused, c.refused) << c.change[1] << " " << c.change[2];
    EXPECT_EQ(user->LoginRefusedFrom, c.from) << c.change[1] << " " << c.change[2];
    // An expiry three days ahead is listed in LoginRefusedFrom but does not refuse the login yet,
    // so Auth must still accept.
    EXPECT_EQ(pam_.Auth("judy", "judy-password", {"test"}), c.refused ? AuthResult::kRefused : AuthResult::kAccepted);
    ASSERT_EQ(RunCommand(c.undo), 0);
  }
}

// An account's entry digest changes with its home, its GECOS field and its password,
// and with the account made again under its name and uid; a new uid, or sudo rights,
// leave it as it was.
TEST_F(LinuxPAMTest, TheEntryDigestFollowsHomeGecosAndPasswordOnly) {
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", "kim"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "kim:kim-password-1\n"), 0);
  // Uses EXPECT because a gtest ASSERT returns void and cannot stand in a lambda that returns a
  // value. A failed read gives an empty digest after recording the failure.
  const auto digest = [&] {
    auto u = pam_.GetUser("kim");
    EXPECT_TRUE(u) << u.error().message();
    return u ? u->EntryDigest : "";
  };
  const auto uid = [&] { return std::to_string(pam_.GetUser("kim").value_or(PlatformUser{}).Uid); };
  const std::string first = digest();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  using Step = std::vector<std::string>;
  // "UID" and "UID+1" are placeholders filled in from the account's uid when the case runs. A
  // chpasswd step holds its input line as second element, since that tool reads standard input.
  struct Case {
    std::vector<Step> change;
    bool changes;
  } cases[] = {
      {{{"usermod", "-u", "UID+1", "kim"}}, false},
      {{{"usermod", "-aG", "sudo", "kim"}}, false},
      {{{"usermod", "-c", "Kim Kay", "kim"}}, true},
      {{{"usermod", "-d", "/home/kim2", "kim"}}, true},
      {{{"chpasswd", "kim:kim-password-2"}}, true},
      {{{"userdel", "-r", "kim"}, {"useradd", "-m", "-u", "UID", "-G", "orvel-edge", "kim"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.back()[1]);
    // Read anew for each case because the changes pile up: if kim starts with uid 1001, the first
    // case makes it 1002, and the last one makes the account again under 1002.
    const std::string before = digest(), at = uid();
    // The step is taken by copy so that placeholders can be replaced while the table stays const.
    for (Step step : c.change) {
      for (std::string& arg : step) {
        if (arg == "UID") arg = at;
        if (arg == "UID+1") arg = std::to_string(std::stoll(at) + 1);
      }
      if (step[0] == "chpasswd") {
        ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, step[1] + "\n"), 0);
      } else {
        ASSERT_EQ(RunCommand(step), 0) << step[0];
      }
    }
    EXPECT_EQ(digest() != before, c.changes);
  }
}

// Membership is read from the group, so without it even root, which has an account, cannot be
// looked up. IsExist has no way to report an error and answers false.
TEST_F(LinuxPAMTest, AMissingGroupFailsTheListing) {
  ASSERT_EQ(RunCommand({"groupdel", "orvel-edge"}), 0);
  EXPECT_FALSE(pam_.GetAllUsers());
  EXPECT_FALSE(pam_.GetUser("root"));
  EXPECT_FALSE(pam_.GetUserByUid(0));
  EXPECT_FALSE(pam_.IsExist("root"));
}

// 9 is useradd's exit status for a name already in use. The cleanup after a failed create must not
// run here, or it would delete an account that this call did not make; password, shell and group
// membership stay as they were.
TEST_F(LinuxPAMTest, CreatingAnExistingNameLeavesThatAccountAlone) {
  ASSERT_EQ(RunCommand({"useradd", "-m", "frank"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "frank:frank-password\n"), 0);
  auto made = pam_.CreateUser("frank", "another-password", true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "exit status 9");
  EXPECT_TRUE(pam_.HasAccount("frank"));
  EXPECT_FALSE(pam_.IsExist("frank"));
  EXPECT_EQ(pam_.Auth("frank", "frank-password", {"test"}), AuthResult::kAccepted);
  EXPECT_EQ(Shell("frank"), "/bin/sh\n");
}

// The cleanup has to take back the home directory as well as the account, so both are checked.
TEST_F(LinuxPAMTest, AFailedCreateIsRolledBack) {
  // Without the group, joining it fails after the account was made.
  ASSERT_EQ(RunCommand({"groupdel", "orvel-edge"}), 0);
  auto made = pam_.CreateUser("grace", "grace-password", true);
  ASSERT_FALSE(made);
  EXPECT_FALSE(pam_.HasAccount("grace"));
  struct stat st {};
  EXPECT_NE(::stat("/home/grace", &st), 0);
}

TEST_F(LinuxPAMTest, LineBreaksNeverReachTheTools) {
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", "heidi"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "heidi:heidi-password\nroot:root-password\n"), 0);
  // The whole shadow file is compared afterwards, so a changed password shows up whichever account
  // it belongs to.
  const std::string shadow_before = testutil::ReadFile("/etc/shadow");

  // Passed on as it is, this would give chpasswd two lines, "heidi:new-password" and "root:owned",
  // and set root's password too.
  auto st = pam_.UpdateUserNewPassword("heidi", "new-password\nroot:owned");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidPassword));
  EXPECT_FALSE(pam_.UpdateUserNewPassword("heidi\nroot", "new-password"));
  // Joined with the password this would read "root:x:new-password", which chpasswd takes as the
  // password "x:new-password" for root.
  EXPECT_FALSE(pam_.UpdateUserNewPassword("root:x", "new-password"));
  auto made = pam_.CreateUser("ivan\nroot", "ivan-password", false);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(ErrInvalidUserName));
  EXPECT_FALSE(pam_.DeleteUser("-f"));
  // The length 7 keeps the NUL and the "x" in the name. Cut at the NUL it would be "heidi" with
  // the right password, so the refusal shows that the full name is judged.
  EXPECT_EQ(pam_.Auth(std::string("heidi\0x", 7), "heidi-password", {"test"}), AuthResult::kRefused);

  EXPECT_EQ(testutil::ReadFile("/etc/shadow"), shadow_before);
  EXPECT_EQ(pam_.Auth("heidi", "heidi-password", {"test"}), AuthResult::kAccepted);
  EXPECT_EQ(pam_.Auth("root", "root-password", {"test"}), AuthResult::kAccepted);
}

}  // namespace
}  // namespace orvel::edge::osi::account
