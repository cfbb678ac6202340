/*
 * Checks the recognition of login lines from three sides: a table of journal lines with the events
 * expected, random lines compared with std::regex, and one line near the reader's size limit. The
 * table goes through MatchLoginLine and LoginEvent together, so it also fixes the event texts and
 * severities; the other two look only at the match. The tests share no state and can run in any
 * order.
 */
#include "orvel-vrk-agent/internal/metrics/event/login_match.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "orvel-vrk-agent/internal/metrics/event/line_reader.h"

namespace orvel::agent::event {
namespace {

// One journal line and the event it must raise. An empty tag means that MatchLoginLine must return
// nullopt; value is then not looked at.
struct Case {
  const char* name;
  std::string line;
  std::string tag;  // "" when no event
  std::string value;
};

TEST(LoginLines, EventsOfJournalLines) {
  // Several rows pin how candidates are tried from the last one back. In the row with two SSH
  // records and no final address, the search takes user b first, finds nothing after " from " and
  // steps back to user a with 1.1.1.1. For "john.doe" the word run stops at "john": the SSH
  // pattern then needs " from " and fails, while the console pattern needs nothing more and names
  // john. In "ruser= user=" neither "user=" has a word byte after it, so the event says unknown.
  const std::vector<Case> cases = {
      {"ssh password accepted",
       "Mar 05 09:07:00 krt3 sshd[881]: Accepted password for root from 10.0.0.7 port 50122 ssh2",
       "Device login success", "User root logged in successfully from 10.0.0.7 via SSH"},
      {"ssh password failed",
       "Mar 05 09:07:00 krt3 sshd[881]: Failed password for admin_2 from fe80::1%eth0 port 2 ssh2",
       "Device login failed", "User admin_2 failed to login from fe80::1%eth0 via SSH"},
      {"ssh public key", "Mar 05 09:07:00 krt3 sshd[881]: Accepted publickey for root from 10.0.0.7 port 50122 ssh2",
       "", ""},
      {"ssh invalid user", "Mar 05 09:07:00 krt3 sshd[881]: Failed password for invalid user bob from 10.0.0.9 port 1",
       "", ""},
      {"ssh user with a dot", "sshd[1]: Accepted password for john.doe from 10.0.0.7 port 1", "", ""},
      {"ssh user with a hyphen", "sshd[1]: Failed password for ops-1 from 10.0.0.7 port 1", "", ""},
      {"ssh pattern without sshd before it", "Accepted password for root from 10.0.0.7 sshd", "", ""},
      {"ssh address at the end", "sshd: Accepted password for root from x", "Device login success",
       "User root logged in successfully from x via SSH"},
      {"ssh without an address", "sshd: Accepted password for root from ", "", ""},
      {"last of two ssh records wins",
       "sshd: Accepted password for a from 1.1.1.1 Accepted password for b from 2.2.2.2", "Device login success",
       "User b logged in successfully from 2.2.2.2 via SSH"},
      {"last record without address falls back",
       "sshd: Accepted password for a from 1.1.1.1 Accepted password for b from ", "Device login success",
       "User a logged in successfully from 1.1.1.1 via SSH"},
      {"console session",
       "Mar 05 09:07:00 krt3 login[412]: pam_unix(login:session): session opened for user root(uid=0) by LOGIN(uid=0)",
       "Device login success", "User root logged in successfully via console"},
      {"console name cut at a dot", "login[412]: session opened for user john.doe(uid=1000)", "Device login success",
       "User john logged in successfully via console"},
      {"console failure with user",
       "login[412]: pam_unix(login:auth): authentication failure; logname=LOGIN uid=0 euid=0 tty=/dev/ttyS0 ruser= "
       "rhost=  user=operator",
       "Device login failed", "User operator failed to login via console"},
      {"console failure without user", "login[412]: pam_unix(login:auth): authentication failure; logname=LOGIN uid=0",
       "Device login failed", "User unknown failed to login via console"},
      {"console failure, empty user= ignored", "login[412]: authentication failure; ruser= user=",
       "Device login failed", "User unknown failed to login via console"},
      {"console failure, user before the failure ignored", "login: user=early authentication failure; tty=1",
       "Device login failed", "User unknown failed to login via console"},
      {"ssh wins over console",
       "sshd[9]: pam_unix(sshd:session): login session opened for user root; Accepted password for root from 10.1.1.1",
       "Device login success", "User root logged in successfully from 10.1.1.1 via SSH"},
      {"ssh failure before console success",
       "sshd login: Failed password for eve from 10.2.2.2 session opened for user eve", "Device login failed",
       "User eve failed to login from 10.2.2.2 via SSH"},
      {"case matters", "SSHD: accepted password for root from 10.0.0.7", "", ""},
      {"unrelated", "Mar 05 09:07:00 krt3 systemd[1]: Started Session 3 of user root.", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MatchLoginLine(c.line);
    if (c.tag.empty()) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, since *m on an empty optional is undefined; a failure here ends
    // the test and leaves later rows unchecked.
    ASSERT_TRUE(m.has_value());
    auto e = LoginEvent(*m);
    EXPECT_EQ(e.TagName, c.tag);
    EXPECT_EQ(std::get<std::string>(e.Value), c.value);
    EXPECT_EQ(e.PrvdName, "Device");
    EXPECT_EQ(e.SrcName, "Security");
    EXPECT_EQ(e.Severity, c.tag == "Device login success" ? "Info" : "Alert");
  }
}

// The hand-written matcher against a backtracking engine on the same patterns, over
// many short lines built from the patterns' own pieces: the two must agree on which
// pattern matches and on every capture.
TEST(LoginLines, AgreeWithARegularExpressionEngine) {
  // In this grammar "." stops at a line feed or carriage return and \S excludes the vertical tab,
  // unlike in the hand-written matcher. The pieces below contain none of these bytes, so the two
  // readings coincide.
  const std::regex accepted(R"(sshd.*Accepted password for (\w+) from (\S+))");
  const std::regex failed(R"(sshd.*Failed password for (\w+) from (\S+))");
  const std::regex session(R"(login.*session opened for user (\w+))");
  const std::regex failure(R"(login.*authentication failure(?:.*user=(\w+))?)");
  // The order of the searches matters as in MatchLoginLine, since a random line can satisfy
  // several patterns. An optional group that took no part converts to an empty string, which
  // equals the empty user of a failure without a name.
  auto reference = [&](const std::string& line) -> std::optional<LoginMatch> {
    std::smatch m;
    if (std::regex_search(line, m, accepted)) return LoginMatch{LoginKind::kSSHAccepted, m[1], m[2]};
    if (std::regex_search(line, m, failed)) return LoginMatch{LoginKind::kSSHFailed, m[1], m[2]};
    if (std::regex_search(line, m, session)) return LoginMatch{LoginKind::kLoginSuccess, m[1], ""};
    if (std::regex_search(line, m, failure)) return LoginMatch{LoginKind::kLoginFailed, m[1], ""};
    return std::nullopt;
  };
  const std::vector<std::string> pieces = {"sshd",
                                           "login",
                                           "Accepted password for ",
                                           "Failed password for ",
                                           " from ",
                                           "session opened for user ",
                                           "authentication failure",
                                           "user=",
                                           "root",
                                           "a_1",
                                           ".",
                                           "-",
                                           " ",
                                           "\t",
                                           "10.0.0.7",
                                           "x"};
  // The fixed seed repeats the same lines from run to run with the same standard library. Both
  // distribution bounds are inclusive, hence size() - 1 for the index.
  std::mt19937 rng(20240305);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), count(1, 9);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    for (size_t n = count(rng); n > 0; --n) line += pieces[pick(rng)];
    auto want = reference(line);
    auto got = MatchLoginLine(line);
    // Stops at the first disagreement, as got is dereferenced below; the line is printed so that
    // the case can be replayed.
    ASSERT_EQ(got.has_value(), want.has_value()) << line;
    if (!want) continue;
    // Counts only lines that match: two nullopt results agree without testing a capture.
    ++matched;
    EXPECT_EQ(got->kind, want->kind) << line;
    EXPECT_EQ(got->user, want->user) << line;
    EXPECT_EQ(got->address, want->address) << line;
  }
  EXPECT_GT(matched, 1000);  // the generator reaches every pattern often enough
}

// A line as long as the reader passes, full of partial matches, still matches.
TEST(LoginLines, LongestLineMatches) {
  // The padding is 31 bytes and its word run ends at the dot, so it never completes the SSH
  // pattern. The loop stops below 65336 + 31 bytes and the real record adds 48, which keeps the
  // line under 65536.
  std::string line = "sshd[1]: ";
  while (line.size() < kMaxLineBytes - 200) line += "Accepted password for x.y from ";
  line += "Accepted password for root from 10.0.0.7 port 22";
  // Strictly less, because the line feed counts towards the limit too.
  ASSERT_LT(line.size(), kMaxLineBytes);
  auto m = MatchLoginLine(line);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->user, "root");
  EXPECT_EQ(m->address, "10.0.0.7");
}

}  // namespace
}  // namespace orvel::agent::event
