/*
 * Checks how YAML text becomes a Profile and which file that text comes from. The ParseProfileTest
 * cases hand literal text to ParseProfile and compare the result with a hand-built value or with
 * Profile{}, because refused text keeps none of its content; ProfileProblems carries the reason.
 * The LoadProfileTest cases write custom.yaml and default.yaml below a scratch ORVEL_ROOT and call
 * LoadProfile, which takes one file and does not merge the two. defaultProfile() keeps its first
 * result for the life of the process, so its two cases run in a child and report through a result
 * file.
 */
#include "orvel-edge/pkg/edgef/profile.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/default_profile.h"
#include "common/testing/testing.h"

namespace orvel::edge::edgef {
namespace {

using orvel::testutil::ReadFile;
using orvel::testutil::RunInChild;
using orvel::testutil::ScopedEnv;
using orvel::testutil::ScratchDir;
using orvel::testutil::WriteFile;

// The spellings `acccontDb` and `allowAssginAdmintoOthersUser` are the keys the parser reads, so
// correcting them here would break EveryKey. Within a section the numbers differ (task has 7, 8,
// 9, 10), so a key stored in its neighbour's field shows up. `permissions: []` and `urls: {}`
// cover empty collections.
constexpr const char* kFullProfile = R"(
authentication:
  database: /var/lib/orvel-edge/data/account/account.db
  passwordPolicy: /etc/orvel/orvel-edge/password-policy.json
  failMessage: "Login failed"
  acccontDb:
    remindPasswordChange: true
    allowAssginAdmintoOthersUser: true
    defaultRoles:
      - id: 1
        name: admin
        description: Administrator
        permissions: [p1, p2]
      - id: 2
        name: user
        description: Plain user
        permissions: []
    defaultPermissions:
      - id: p1
        adminOnly: true
        name: System
        urls:
          /api/v1/system: rw
          /api/v1/device: ro
      - id: p2
        adminOnly: false
        name: Network
        urls: {}
  accountSecurity:
    accountLock:
      enable: true
      failWindow: 5
      failTimes: 3
      lockWindow: 15
  sessionManager:
    timeoutMin: 60
    maxCount: 32
    maxCountByUser: 4
    idleTimeoutMin: 10
  passwordBlackList:
    - password
    - "123456"
  bypassPermissionUrls:
    /api/v1/auth/login: POST
    /api/v1/auth/logout: "*"
task:
  maxTaskCount: 7
  pendingTTLMinutes: 8
  retentionTTLMinutes: 9
  timeoutMinutes: 10
plugins:
  - name: modbus
    version: 1.2.3
  - name: opcua
    version: "2.0"
apiToken:
  defaultExpirationDays: 30
  maxExpirationDays: 365
httpServer:
  ipv6Enable: true
  httpsPort: 8443
  minPaceBytesPerSecond: 4096
  paceGraceSeconds: 30
uploadAndExecute:
  maxBundleSizeMB: 64
auditExport:
  minPaceBytesPerSecond: 2048
  paceGraceSeconds: 5
)";

// The value kFullProfile must parse to, written by hand so that it does not depend on the parser.
// A change to either one needs the same change in the other.
Profile WantFull() {
  Profile p;
  Authentication& a = p.authentication;
  a.database = "/var/lib/orvel-edge/data/account/account.db";
  a.passwordPolicy = "/etc/orvel/orvel-edge/password-policy.json";
  a.failMessage = "Login failed";
  a.acccontDb.remindPasswordChange = true;
  a.acccontDb.allowAssginAdmintoOthersUser = true;
  a.acccontDb.defaultRoles = {{1, "admin", "Administrator", {"p1", "p2"}}, {2, "user", "Plain user", {}}};
  a.acccontDb.defaultPermissions = {
      {"p1", true, "System", {{"/api/v1/system", "rw"}, {"/api/v1/device", "ro"}}},
      {"p2", false, "Network", {}},
  };
  // Braced values are assigned by position, here enable, failWindow, failTimes, lockWindow.
  // Members reordered in the struct would shift the numbers without a compile error where the
  // types agree; the same holds for the lines below.
  a.accountSecurity.accountLock = {true, 5, 3, 15};
  a.sessionManager = {60, 32, 4, 10};
  a.passwordBlackList = {"password", "123456"};
  a.bypassPermissionUrls = {{"/api/v1/auth/login", "POST"}, {"/api/v1/auth/logout", "*"}};
  p.task = {7, 8, 9, 10};
  p.plugins = {{"modbus", "1.2.3"}, {"opcua", "2.0"}};
  p.apiToken = {30, 365};
  p.httpServer = {true, 8443, 4096, 30};
  p.uploadAndExecute = {64};
  p.auditExport = {2048, 5};
  return p;
}

TEST(ParseProfileTest, EveryKey) {
  Profile p = ParseProfile(kFullProfile);
  Profile want = WantFull();
  // Field by field first, so that a failure names the key.
  EXPECT_EQ(p.authentication.database, want.authentication.database);
  EXPECT_EQ(p.authentication.passwordPolicy, want.authentication.passwordPolicy);
  EXPECT_EQ(p.authentication.failMessage, want.authentication.failMessage);
  EXPECT_TRUE(p.authentication.acccontDb.remindPasswordChange);
  EXPECT_TRUE(p.authentication.acccontDb.allowAssginAdmintoOthersUser);
  EXPECT_EQ(p.authentication.acccontDb.defaultRoles, want.authentication.acccontDb.defaultRoles);
  EXPECT_EQ(p.authentication.acccontDb.defaultPermissions, want.authentication.acccontDb.defaultPermissions);
  EXPECT_EQ(p.authentication.accountSecurity, want.authentication.accountSecurity);
  EXPECT_EQ(p.authentication.sessionManager, want.authentication.sessionManager);
  EXPECT_EQ(p.authentication.passwordBlackList, want.authentication.passwordBlackList);
  EXPECT_EQ(p.authentication.bypassPermissionUrls, want.authentication.bypassPermissionUrls);
  EXPECT_EQ(p.task, want.task);
  EXPECT_EQ(p.plugins, want.plugins);
  EXPECT_EQ(p.apiToken, want.apiToken);
  EXPECT_EQ(p.httpServer, want.httpServer);
  EXPECT_EQ(p.uploadAndExecute, want.uploadAndExecute);
  EXPECT_EQ(p.auditExport, want.auditExport);
  // The whole comparison also catches a field that the lines above do not name, provided Profile's
  // equality covers it.
  EXPECT_EQ(p, want);
}

// Empty text, a lone comment, a key without a value and an explicit null all count as absent, not
// as a wrong type.
TEST(ParseProfileTest, MissingKeysReadAsZero) {
  EXPECT_EQ(ParseProfile(""), Profile{});
  EXPECT_EQ(ParseProfile("# only a comment\n"), Profile{});
  EXPECT_EQ(ParseProfile("task:\n"), Profile{});
  EXPECT_EQ(ParseProfile("task: ~\nplugins: null\n"), Profile{});

  // The 5 survives beside unknownKey, so an unknown key does not empty the profile the way a
  // wrongly typed one does.
  Profile p = ParseProfile("task:\n  maxTaskCount: 5\nunknownKey: [1, 2]\n");
  EXPECT_EQ(p.task.maxTaskCount, 5);
  EXPECT_EQ(p.task.pendingTTLMinutes, 0);  // the reader applies 30, not the parser
  EXPECT_EQ(p.task.retentionTTLMinutes, 0);
  EXPECT_EQ(p.task.timeoutMinutes, 0);
  EXPECT_FALSE(p.httpServer.ipv6Enable);
}

TEST(ParseProfileTest, KeysAreExact) {
  // The correctly spelt names are not the profile's keys.
  Profile p = ParseProfile(
      "authentication:\n"
      "  accountDb:\n    remindPasswordChange: true\n"
      "  acccontDb:\n    allowAssignAdminToOthersUser: true\n"
      "Task:\n  maxTaskCount: 5\n");
  // An empty result alone cannot tell ignored keys from refused text. ProblemsSayWhereAndWhat
  // settles that for accountDb and Task, which it expects as unknown keys with no refusal.
  EXPECT_EQ(p, Profile{});
}

TEST(ParseProfileTest, SyntaxErrorGivesEmptyProfile) {
  // The second text has a valid maxTaskCount before its broken line, so it also shows that values
  // read ahead of a syntax error are not kept.
  for (const char* text : {
           "task: [1, 2\n",
           "task:\n  maxTaskCount: 5\n maxx: : :\n",
           "httpServer: {httpsPort: 443\n",
           "\"unterminated\n",
       }) {
    EXPECT_EQ(ParseProfile(text), Profile{}) << text;
  }
}

TEST(ParseProfileTest, WrongTypeGivesEmptyProfile) {
  // Checked alone first: if this text gave an empty profile by itself, the combined checks in the
  // loop would pass without proving anything.
  const std::string good = "apiToken:\n  maxExpirationDays: 9\n";
  ASSERT_EQ(ParseProfile(good).apiToken.maxExpirationDays, 9);
  // Types are strict. A quoted "100" is text and not an integer, 1 is not a boolean, and the
  // twenty nines exceed any 64-bit integer. A new entry must end in a newline and must not use
  // apiToken, or joining it with `good` would be refused for another reason, such as a key given
  // twice.
  for (const char* bad : {
           "task:\n  maxTaskCount: many\n",
           "task:\n  maxTaskCount: \"100\"\n",
           "task:\n  maxTaskCount: 1.5\n",
           "task:\n  maxTaskCount: [1]\n",
           "task: 5\n",
           "task: [1, 2]\n",
           "httpServer:\n  ipv6Enable: maybe\n",
           "httpServer:\n  ipv6Enable: 1\n",
           "httpServer:\n  httpsPort: 99999999999999999999\n",
           "plugins:\n  name: x\n",
           "plugins:\n  - 5\n",
           "authentication:\n  database: {a: b}\n",
           "authentication:\n  passwordBlackList: word\n",
           "authentication:\n  passwordBlackList: [[a]]\n",
           "authentication:\n  bypassPermissionUrls: [a, b]\n",
           "authentication:\n  bypassPermissionUrls:\n    /a: [rw]\n",
           "authentication:\n  acccontDb:\n    defaultRoles:\n      - id: admin\n",
           "authentication:\n  acccontDb:\n    defaultPermissions:\n      - id: p1\n        urls: [a]\n",
           "authentication:\n  acccontDb:\n    allowAssginAdmintoOthersUser: sure\n",
           "authentication:\n  accountSecurity:\n    accountLock: true\n",
       }) {
    EXPECT_EQ(ParseProfile(bad), Profile{}) << bad;
    // A well-typed key beside the bad one is dropped too: the whole profile is empty.
    EXPECT_EQ(ParseProfile(good + bad), Profile{}) << bad;
    // Both orders are needed: the check above catches a parser that keeps what it read before the
    // bad key, this one a parser that carries on after it.
    EXPECT_EQ(ParseProfile(bad + good), Profile{}) << bad;
  }
  // A document that is not a mapping.
  EXPECT_EQ(ParseProfile("just a text\n"), Profile{});
  EXPECT_EQ(ParseProfile("- a\n- b\n"), Profile{});
  EXPECT_EQ(ParseProfile("42"), Profile{});
}

TEST(ParseProfileTest, MalformedLinesGiveEmptyProfile) {
  // For a repeated key neither the first nor the last value wins, whether it sits inside task (5
  // and 6) or is task itself.
  for (const char* text : {
           "task:\n  maxTaskCount: 5\n  pendingTTLMinutes 3\n",  // no ':' on the last line
           "task:\n  maxTaskCount: 5\njust a text\n",
           "task:\n  maxTaskCount: 5\n  maxTaskCount: 6\n",     // key defined twice
           "task:\n  maxTaskCount: 5\ntask:\n  timeoutMinutes: 6\n",
       }) {
    EXPECT_EQ(ParseProfile(text), Profile{}) << text;
  }
  // Empty values are fine.
  Profile p = ParseProfile("task:\n  maxTaskCount:\n  timeoutMinutes: 6\nplugins:\n");
  // A key with no value beside it leaves timeoutMinutes in force, whereas a wrong type there would
  // have turned this 6 into 0.
  EXPECT_EQ(p.task.timeoutMinutes, 6);
}

TEST(ParseProfileTest, ProblemsSayWhereAndWhat) {
  struct Case {
    std::string text;
    std::string refused;  // its beginning
    std::vector<std::string> unknown_keys;
  } cases[] = {
      {"task: [1, 2\n", "yaml-cpp: error at line ", {}},
      {"task:\n  maxTaskCount: many\n", "line 2: cannot read `many` as an integer", {}},
      {"task: 5\n", "line 1: cannot read `5` as a record", {}},
      {"authentication:\n  passwordBlackList: word\n", "line 2: cannot read `word` as a list", {}},
      {"task:\n  maxTaskCount: 5\n  maxTaskCount: 6\n", "line 3: key \"maxTaskCount\" given twice", {}},
      {"task:\n  maxTaskCount: 5\n  pendingTTLMinutes 3\n", "line 3: a mapping line without its ':'", {}},
      // Misspelt keys are ignored, as the profile has it, and named.
      {"authentication:\n  accountDb:\n    remindPasswordChange: true\nTask:\n  maxTaskCount: 5\n"
       "plugins:\n  - name: a\n    versoin: 1\n",
       "",
       {"line 2: unknown key \"accountDb\"", "line 4: unknown key \"Task\"", "line 8: unknown key \"versoin\""}},
      // Free maps take any key.
      {"authentication:\n  bypassPermissionUrls:\n    /a/b: rw\n", "", {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that no finding of an earlier text can be mistaken for one of this
    // text.
    ProfileProblems problems;
    (void)ParseProfile(c.text, &problems);
    // starts_with("") is true for any text, so the second condition is what fails a case that
    // expects acceptance but gets a refusal.
    EXPECT_TRUE(problems.refused.starts_with(c.refused) && (c.refused.empty() == problems.refused.empty()))
        << c.text << " -> " << problems.refused;
    EXPECT_EQ(problems.unknown_keys, c.unknown_keys) << c.text;
  }
}

TEST(ParseProfileTest, TextKeysTakeAnyScalar) {
  Profile p = ParseProfile("plugins:\n  - name: 42\n    version: 1.0\nauthentication:\n  passwordBlackList: [123456, true]\n");
  // An assertion that stops the test, since the next lines index plugins[0].
  ASSERT_EQ(p.plugins.size(), 1u);
  EXPECT_EQ(p.plugins[0].name, "42");
  // "1.0" and not "1": the text is taken as written in the file, not converted to a number and
  // back.
  EXPECT_EQ(p.plugins[0].version, "1.0");
  EXPECT_EQ(p.authentication.passwordBlackList, (std::vector<std::string>{"123456", "true"}));
}

// File choice. LoadProfile resolves the paths below ORVEL_ROOT at each call and caches
// nothing.
class LoadProfileTest : public ::testing::Test {
 protected:
  // Custom and Default must name the same places LoadProfile looks in, or the tests would write
  // files that it does not see.
  std::string Custom() const { return root_ / "etc/orvel/orvel-edge/profile/custom.yaml"; }
  std::string Default() const { return root_ / "etc/orvel/orvel-edge/profile/default.yaml"; }
  // Declared before env_, whose initialiser reads root_.path(). Members are built in declaration
  // order, so swapping the two would use a directory that does not exist yet. The environment
  // variable is also put back before root_ is destroyed.
  ScratchDir root_;
  ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
};

TEST_F(LoadProfileTest, NoFilesGiveEmptyProfile) { EXPECT_EQ(LoadProfile(), Profile{}); }

// The shipped profile parses whole and fills every section the identity components
// read, with values inside the bounds they check.
TEST_F(LoadProfileTest, ShippedDefaultProfile) {
  ASSERT_FALSE(testutil::PackagedProfilePath().empty()) << "ORVEL_SOURCE_DIR not set";
  // Ties the installed file to the path LoadProfile reads; if they differed, the checks below
  // would be about an absent file.
  EXPECT_EQ(testutil::InstallDefaultProfile(root_.path()), Default());
  ProfileProblems problems;
  (void)ParseProfile(ReadFile(Default()), &problems);
  // Checked through ParseProfile because LoadProfile returns only the Profile, where a refusal
  // would show as a row of puzzling zeros further down.
  EXPECT_EQ(problems.refused, "");
  EXPECT_EQ(problems.unknown_keys, std::vector<std::string>{});  // every key is read
  const Profile p = LoadProfile();
  const Authentication& a = p.authentication;
  EXPECT_EQ(a.database, "os");
  EXPECT_EQ(a.passwordPolicy, "self");
  EXPECT_FALSE(a.failMessage.empty());
  // Stops the test when the list is empty, since the next line reads its first element.
  ASSERT_FALSE(a.acccontDb.defaultRoles.empty());
  EXPECT_EQ(a.acccontDb.defaultRoles[0].id, 1);
  EXPECT_FALSE(a.acccontDb.defaultPermissions.empty());
  for (const DefaultPermission& perm : a.acccontDb.defaultPermissions) {
    EXPECT_FALSE(perm.urls.empty()) << perm.id;
    for (const auto& [url, grant] : perm.urls) EXPECT_TRUE(grant == "ro" || grant == "rw") << perm.id << url;
  }
  EXPECT_GT(a.accountSecurity.accountLock.failTimes, 0);
  const SessionManager& s = a.sessionManager;
  EXPECT_TRUE(s.timeoutMin >= 60 && s.timeoutMin <= 28800);
  EXPECT_TRUE(s.maxCount >= 32 && s.maxCount <= 1024);
  EXPECT_TRUE(s.maxCountByUser >= 1 && s.maxCountByUser <= 32);
  EXPECT_TRUE(s.idleTimeoutMin >= 1 && s.idleTimeoutMin <= 1440);
  EXPECT_FALSE(a.passwordBlackList.empty());
  EXPECT_FALSE(a.bypassPermissionUrls.empty());
  EXPECT_GT(p.task.maxTaskCount, 0);
  // A default equal to the maximum is allowed. Together the two conditions also force the maximum
  // above 0.
  EXPECT_TRUE(p.apiToken.defaultExpirationDays > 0 && p.apiToken.defaultExpirationDays <= p.apiToken.maxExpirationDays);
  EXPECT_GT(p.httpServer.httpsPort, 0);
}

// The counterpart of CustomWinsEntirely: the same default.yaml yields port 444 here, so the 0
// there can only come from the presence of custom.yaml.
TEST_F(LoadProfileTest, OnlyDefault) {
  WriteFile(Default(), "task:\n  maxTaskCount: 3\nhttpServer:\n  httpsPort: 444\n");
  Profile p = LoadProfile();
  EXPECT_EQ(p.task.maxTaskCount, 3);
  EXPECT_EQ(p.httpServer.httpsPort, 444);
}

TEST_F(LoadProfileTest, CustomWinsEntirely) {
  WriteFile(Default(), "task:\n  maxTaskCount: 3\nhttpServer:\n  httpsPort: 444\n");
  // httpServer is left out on purpose; a merge key by key would bring back 444.
  WriteFile(Custom(), "task:\n  maxTaskCount: 9\n");
  Profile p = LoadProfile();
  EXPECT_EQ(p.task.maxTaskCount, 9);
  EXPECT_EQ(p.httpServer.httpsPort, 0);  // not taken from default.yaml
}

// LoadProfile reads the file anew at each call, so rewriting custom.yaml is enough to move from
// one case to the next.
TEST_F(LoadProfileTest, ProblemsAreLoggedWithTheFile) {
  struct Case {
    std::string custom;
    std::string line;  // the error logged after "<profile> "
  } cases[] = {
      {"task: [\n", "failed to parse profile " + Custom() + ": yaml-cpp: error at line "},
      {"task:\n  maxTaskCount: lots\n",
       "failed to parse profile " + Custom() +
           ": line 2: cannot read `lots` as an integer; it counts as empty, so every default applies\n"},
      {"task:\n  maxTaskCuont: 4\n", "profile " + Custom() + ": line 2: unknown key \"maxTaskCuont\", ignored\n"},
  };
  for (const Case& c : cases) {
    WriteFile(Custom(), c.custom);
    orvel::testutil::CaptureFd err(STDERR_FILENO);
    (void)LoadProfile();
    const std::string logged = err.Stop();
    // A misspelt key is logged at the same ERROR level as a refused file, although the rest of the
    // profile still applies. What stands inside the brackets is not compared.
    EXPECT_TRUE(logged.starts_with("ERROR[")) << logged;
    EXPECT_NE(logged.find("] <profile> " + c.line), std::string::npos) << logged;
  }
}

// The file is chosen before its content is judged. A fallback to default.yaml would show as a
// maxTaskCount of 3.
TEST_F(LoadProfileTest, CustomSyntaxErrorGivesEmptyWithoutDefault) {
  WriteFile(Default(), "task:\n  maxTaskCount: 3\n");
  WriteFile(Custom(), "task: [\n");
  EXPECT_EQ(LoadProfile(), Profile{});
}

TEST_F(LoadProfileTest, CustomWrongTypeGivesEmptyWithoutDefault) {
  WriteFile(Default(), "task:\n  maxTaskCount: 3\n");
  // timeoutMinutes is well typed and still lost, so the result is neither a partial custom profile
  // nor the default one.
  WriteFile(Custom(), "task:\n  maxTaskCount: lots\n  timeoutMinutes: 5\n");
  EXPECT_EQ(LoadProfile(), Profile{});
}

TEST_F(LoadProfileTest, EmptyCustomStillWins) {
  WriteFile(Default(), "task:\n  maxTaskCount: 3\n");
  // An empty file is still a file that could be read, so it counts as chosen and hides
  // default.yaml, unlike a missing one.
  WriteFile(Custom(), "");
  EXPECT_EQ(LoadProfile(), Profile{});
}

TEST_F(LoadProfileTest, UnreadableCustomFallsBackToDefault) {
  WriteFile(Default(), "task:\n  maxTaskCount: 3\n");
  // The path exists but yields no text, which shows that the choice depends on reading custom.yaml
  // and not on its presence.
  std::filesystem::create_directories(Custom());  // a directory cannot be read as a file
  EXPECT_EQ(LoadProfile().task.maxTaskCount, 3);
}

TEST_F(LoadProfileTest, DefaultProfileIsLoadedOnce) {
  WriteFile(Custom(), "task:\n  maxTaskCount: 4\n");
  // The value comes back through a file, because a failed expectation inside the child would not
  // reach this process.
  const std::string result = root_ / "result";
  // A child of its own, so that this process's cache stays untouched.
  int status = RunInChild([&] {
    std::vector<std::thread> threads;
    // Sized in advance, so each thread writes its own slot without a lock and the vector does not
    // reallocate under them.
    std::vector<const Profile*> seen(8);
    // `i` is captured by value because the loop changes it while threads run; a reference could
    // make two threads write the same slot.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &defaultProfile(); });
    for (auto& t : threads) t.join();
    for (const Profile* p : seen) {
      // One shared address means one instance, even when eight first calls race. The exit status 2
      // makes the status check after the child fail.
      if (p != seen[0]) std::exit(2);
    }
    WriteFile(Custom(), "task:\n  maxTaskCount: 99\n");  // edits apply at the next start
    // Still 4 if the first result is kept; a reload would write 99.
    WriteFile(result, std::to_string(defaultProfile().task.maxTaskCount));
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(result), "4");
}

// An empty profile from a refused file is kept like any other result, not taken as a sign that
// loading has yet to happen.
TEST_F(LoadProfileTest, DefaultProfileBrokenStaysEmpty) {
  WriteFile(Custom(), "task:\n  maxTaskCount: \"x\"\n");
  const std::string result = root_ / "result";
  int status = RunInChild([&] {
    // This call has to come before the file is repaired, since it fixes the result that the second
    // call is compared on.
    bool first = defaultProfile() == Profile{};
    WriteFile(Custom(), "task:\n  maxTaskCount: 4\n");
    bool later = defaultProfile() == Profile{};
    WriteFile(result, first && later ? "empty" : "not empty");
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(result), "empty");
}

}  // namespace
}  // namespace orvel::edge::edgef
