/*
 * Pins down the audit catalogue, the message formatter, the JSON forms and the time texts by
 * comparing exact values, often through tables of cases run in a loop. Built-in entries are
 * checked directly, custom ones through a fixture that provides a scratch directory for YAML
 * files. Records and times are checked both as written and as read back. Expected texts repeat the
 * catalogue's spelling, so changing a sampled format means changing its case here.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "orvel-edge/pkg/logging/audit/models/audit_const.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"

namespace orvel::edge::audit::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Compares whole entries, so a change to any of the five members of a sampled id shows up, exact
// spelling included.
TEST(AuditCatalogue, SampleOfBuiltinEntries) {
  struct Case {
    const char* id;
    const char* category;
    const char* name;
    const char* severity;
    const char* messageF;
    const char* detailF;
  };
  const Case cases[] = {
      {"AA01", "Account and Access", "roleCreate", "notice", "Role %s be created.", "%s"},
      {"AA09", "Account and Access", "loginFailure", "alert", "Login fail.", ""},
      {"AA16", "Account and Access", "apiTokenDelete", "notice", "API token %v be deleted.", ""},
      {"CU01", "Configuration Update", "configurationChange", "notice", "%s configuration changed.", "%s"},
      {"CI18", "Connection and Interface", "appOpenPortFailure", "alert", "Service %s failed to open port", "%s"},
      {"MA04", "Maintenance", "configuraitonImport", "notice", "Configuration import success.", ""},
      {"MA07", "Maintenance", "newSoftwareAvailable", "notice", "New software package(s) available",
       R"({"patchPackages":%v})"},
      {"MA29", "Maintenance", "taskTerminated", "notice", "Task \"%v\" terminated", ""},
      {"PH02", "Performance and Health", "storageUsageAlarm", "alert",
       "System detects %s storage usage reach 95%%. You shall take necessary action immediately, before lose "
       "control from the device.",
       R"({"total":%d,"free":%d,"used":%d,"percent":%f})"},
      {"PH04", "Performance and Health", "systemLoadingAlarm", "notice",
       "System detects unexpect system loading(%d). You may upgrade device hardware spec or reduce unnecessarry "
       "processes, to avoid system outage risk.",
       "%d"},
      {"PH10", "Performance and Health", "memoryUsageAlarm", "alert", "System detects memory usage reach 85%.", "%s"},
      {"PH12", "Performance and Health", "systemInitialize", "notice", "", ""},
      {"PH18", "Performance and Health", "auditLogReachTTL", "alert",
       "Audit log have exceeded the configured live time, log rotate triggered.", ""},
  };
  Catalogue cat;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto e = cat.Lookup(c.id);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, (AuditConst{c.category, c.name, c.severity, c.messageF, c.detailF}));
  }
}

// Guards the catalogue's shape as a whole: adding, removing or regrading a built-in entry has to
// be matched here. The prefix counts add up to the total, 16 + 1 + 18 + 46 + 18 = 99.
TEST(AuditCatalogue, CountsMissingIdsAndAlertSet) {
  const auto& all = BuiltinAudits();
  EXPECT_EQ(all.size(), 99u);
  std::map<std::string, int> per_prefix;
  std::set<std::string> alerts;
  for (const auto& [id, e] : all) {
    per_prefix[id.substr(0, 2)]++;
    if (e.severity == "alert") alerts.insert(id);
    EXPECT_TRUE(e.severity == "alert" || e.severity == "notice") << id;
  }
  EXPECT_EQ(per_prefix, (std::map<std::string, int>{{"AA", 16}, {"CU", 1}, {"CI", 18}, {"MA", 46}, {"PH", 18}}));
  EXPECT_EQ(alerts, (std::set<std::string>{"AA09", "AA10", "CI18", "MA13", "MA14", "MA15", "MA18", "MA20", "PH01",
                                           "PH02", "PH05", "PH06", "PH10", "PH11", "PH13", "PH18"}));
  Catalogue cat;
  // Gaps inside the MA range, ids just outside the AA and PH ranges, a lower-case id and the empty
  // id must all miss, so lookups are exact and case-sensitive.
  for (const char* id : {"MA16", "MA22", "MA23", "AA00", "AA17", "PH19", "aa01", ""}) {
    EXPECT_FALSE(cat.Lookup(id).has_value()) << id;
  }
}

// Gives each test a fresh directory below the test temp path, with the process id in its name to
// keep parallel processes apart.
class AuditCustomCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("audit-custom-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "nested");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // LoadCustom reads it. A stream does not create directories, hence "nested" in SetUp.
  void Write(const fs::path& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  fs::path dir_;
};

// One load over good, broken and misshapen files shows that a bad file does not stop the others,
// and that a built-in id keeps its entry whatever a custom file says.
TEST_F(AuditCustomCatalogue, ReadsNestedFilesSkipsBadOnesAndNeverOverridesBuiltin) {
  Write("a.yaml", R"(kind: AuditProfile
version: v1
spec:
  - id: AA01
    category: Hijack
    name: hijacked
    severity: notice
    messagef: "nope %s"
  - id: XY01
    category: Custom
    name: first
    severity: urgent
    messagef: "first %s"
    detailf: "%d"
  - id: XY02
    name: no category
)");
  // Sorts after "a.yaml": its entry for XY01 replaces the earlier one.
  Write("nested/b.txt", R"(spec:
  - id: XY01
    category: Custom
    name: second
    severity: alert
    messagef: "second %s"
)");
  Write("c.yaml", "spec: [ {id: XY03, name: broken\n");  // does not parse
  Write("d.yaml", "spec: just text\n");                  // parses, wrong shape
  Write("e.yaml", "spec:\n  - id: XY04\n    name: last\n");

  Catalogue cat;
  cat.LoadCustom(dir_.string());

  EXPECT_EQ(cat.Lookup("AA01")->name, "roleCreate");
  EXPECT_EQ(cat.Lookup("AA01")->category, "Account and Access");
  // The later entry replaces the earlier one as a whole: detailF is empty, not the "%d" from
  // a.yaml.
  EXPECT_EQ(*cat.Lookup("XY01"), (AuditConst{"Custom", "second", "alert", "second %s", ""}));
  // Keys left out of the YAML become empty strings and do not keep the entry from being added.
  EXPECT_EQ(*cat.Lookup("XY02"), (AuditConst{"", "no category", "", "", ""}));
  EXPECT_FALSE(cat.Lookup("XY03").has_value());
  EXPECT_EQ(cat.Lookup("XY04")->name, "last");  // files after a broken one are still read
  // The overriding entry is kept among the custom ones, but lookups never reach it.
  EXPECT_EQ(cat.Custom().at("AA01").name, "hijacked");
}

// A walk that cannot start must neither throw nor clear entries added before it.
TEST_F(AuditCustomCatalogue, MissingDirectoryKeepsWhatWasLoaded) {
  Catalogue cat;
  cat.SetCustom("XY09", AuditConst{"C", "n", "notice", "", ""});
  cat.LoadCustom((dir_ / "absent").string());
  EXPECT_TRUE(cat.Lookup("XY09").has_value());
}

// Runs each format through the span overload and compares the exact text, including the markers
// for a wrong type, a missing argument and left-over arguments.
TEST(AuditMessageFormat, AppliesOnlyTheKnownVerbs) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string want;
  };
  const Case cases[] = {
      {"Account %s be locked.", {"bob"}, "Account bob be locked."},
      {"reach %d%%", {80}, "reach 80%"},
      {"loading(%d)", {int64_t{-3}}, "loading(-3)"},
      {"%f", {0.5}, "0.500000"},
      {"%v|%v|%v|%v", {"t", 7, true, std::vector<std::string>{"a", "b"}}, "t|7|true|[a b]"},
      {"%v %v %v", {1.5, 1e6, 100000.0}, "1.5 1e+06 100000"},
      {"Security key %v (%v) deleted", {"k1"}, "Security key k1 (%!v(MISSING)) deleted"},
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {5}, "%!s(int=5)"},
      {"done", {"x", 2}, "done%!(EXTRA string=x, int=2)"},
      // Anything else is text: no argument is read for it.
      {"%n%x%5d%", {"a"}, "%n%x%5d%%!(EXTRA string=a)"},
      {"100%", {}, "100%"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMessage(c.format, c.args), c.want) << c.format;
  }
}

TEST(AuditRecordJson, KeysOrderAndOmissions) {
  // With id 0 and no creation time both keys are absent, while empty texts are still written.
  AuditEntry e;
  e.category = "Maintenance";
  e.name = "deviceReboot";
  e.severity = "notice";
  e.message = "a<b>&c";
  EXPECT_EQ(JsonText(e.ToJson()),
            R"({"category":"Maintenance","name":"deviceReboot","severity":"notice","message":"a\u003cb\u003e\u0026c",)"
            R"("detail":"","source":"","sourceIp":""})");

  e.id = 42;
  // 08:00:00.5 UTC shown at +8 hours reads 16:00:00.5; the instant itself does not change.
  e.created = Timestamp{sys_days{2024y / 5 / 1} + 8h + 500ms, 8h};
  auto j = e.ToJson();
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["id"], 42);
  EXPECT_EQ(j["createdAt"], "2024-05-01T16:00:00.5+08:00");

  PostEntry p;
  p.auditId = "AA10";
  p.source = "System";
  p.message = "m";
  EXPECT_EQ(JsonText(p.ToJson()), R"({"auditId":"AA10","source":"System","sourceIp":"","message":"m","detail":""})");
  // The upper-case key is matched, the unknown "x" is ignored, and the absent sourceIp and detail
  // stay empty, so the result equals `p`.
  auto back = PostEntry::FromJson(nlohmann::json::parse(R"({"AUDITID":"AA10","source":"System","message":"m","x":1})"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  auto bad = PostEntry::FromJson(nlohmann::json::parse(R"({"auditId":5})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot read a number into field PostEntry.auditId (a text)");
  // Both missing fields are reported in one failure rather than stopping at the first.
  PostEntry only_source;
  only_source.source = "S";
  EXPECT_EQ(only_source.Validate().error().message(),
            "Key: 'PostEntry.AuditId' Error:Field validation for 'AuditId' failed on the 'required' tag\n"
            "Key: 'PostEntry.Message' Error:Field validation for 'Message' failed on the 'required' tag");
}

// Checks the two writers against fixed instants, then the reader against texts in many shapes, and
// last the sort order that the stored form promises.
TEST(AuditStoredTime, WritesTheStoredFormAndReadsTolerantly) {
  const SysNanos t = sys_days{2024y / 5 / 1} + 8h + 7min + 9s + 120ms;
  EXPECT_EQ(StoredTimeText(t), "2024-05-01 08:07:09.12+00:00");
  EXPECT_EQ(StoredTimeText(sys_days{2024y / 5 / 1} + 8h), "2024-05-01 08:00:00+00:00");
  EXPECT_EQ(StoredTimeText(sys_days{2024y / 5 / 1} + 1ns), "2024-05-01 00:00:00.000000001+00:00");
  EXPECT_EQ(Rfc3339Nano({t, 0s}), "2024-05-01T08:07:09.12Z");
  // A negative offset moves the clock back: 08:07 less 3:30 is 04:37.
  EXPECT_EQ(Rfc3339Nano({t, -(3h + 30min)}), "2024-05-01T04:37:09.12-03:30");

  struct Case {
    const char* text;
    std::optional<SysNanos> want;
  };
  // The first five texts name the same instant in different notations; 16:07:09 at +08:00 and
  // 10:07:09 at +0200 both come to 08:07:09 UTC.
  const Case cases[] = {
      {"2024-05-01 08:07:09.12+00:00", t},
      {"2024-05-01T08:07:09.120000000Z", t},
      {"2024-05-01 16:07:09.12+08:00", t},
      {"2024-05-01 10:07:09.12 +0200 CEST", t},
      {"2024-05-01 08:07:09.12", t},
      {"2024-05-01 08:07", sys_days{2024y / 5 / 1} + 8h + 7min},
      {"2024-05-01", sys_days{2024y / 5 / 1}},
      {"2024-05-01 08:07:09.+00:00", std::nullopt},
      {"2024-13-01 08:07:09", std::nullopt},
      {"0001-01-01 00:00:00", std::nullopt},  // no nanosecond count reaches it
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStoredTime(c.text), c.want) << c.text;

  // Text order is time order, whatever the number of fraction digits.
  std::vector<SysNanos> times = {t, t + 1ns, t + 80ms, t + 1s, t + 1s + 5ms};
  // The fractions here are .12, .120000001 and .2, then .12 and .125 a second later. Dropped zeros
  // do not break the order because '+' sorts before every digit: ".12+" comes before ".120".
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(StoredTimeText(times[i - 1]), StoredTimeText(times[i]));
}

}  // namespace
}  // namespace orvel::edge::audit::models
