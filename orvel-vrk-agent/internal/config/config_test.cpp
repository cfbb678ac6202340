/*
 * Checks how the configuration is loaded, layered, validated and changed, by running the real
 * manager against files in scratch directories. The load tests write "settings.yaml" and
 * "user.yaml" as needed, call Load and compare either the whole error text or the resulting
 * record. The update tests share a fixture that loads a minimal valid configuration, then call
 * UpdateConfig and look at three results: the text of "user.yaml", the record in memory and what
 * the registered listeners were told. Listeners are locals of a test, so they are removed from the
 * manager before they go out of scope. A last test pins entries of the thermal sensor table.
 */
#include "orvel-vrk-agent/internal/config/config.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/testing/testing.h"
#include "common/text_forms.h"

namespace orvel::agent::config {
namespace {

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

constexpr char kHost[] = "vrkServer:\n  host: vrk.example.com\n";

// One row of the load table. A nullopt file is not written, while an empty string writes an empty
// file, so "absent" and "empty" can be told apart.
struct LoadCase {
  const char* name;
  std::optional<std::string> settings;
  std::optional<std::string> user;
  // Compared for equality, so a change of wording or an additional breach line also fails the
  // case.
  std::string error;  // the whole message; empty: loads
  // Runs on the loaded record, and only in cases that expect no error.
  std::function<void(const Config&)> check = nullptr;
};

// Walks the stages of a load in order: reading, type conversion, prefix stripping and validation.
// Which stage refuses a value shows in the start of the message: "failed to parse ..." for a value
// of the wrong type, "configuration validation failed" for one that was read but breaks its rule.
TEST(ConfigLoad, LayersAndErrors) {
  const std::string kRequired =
      "configuration validation failed: Key: 'Config.VRKServer.Host' Error:Field validation for 'Host' failed on "
      "the 'required' tag";
  LoadCase cases[] = {
      {"no files", std::nullopt, std::nullopt, kRequired},
      {"empty settings", "", std::nullopt, kRequired},
      {"defaults",
       kHost,
       std::nullopt,
       "",
       [](const Config& c) {
         EXPECT_EQ(c.VRKServer.Host, "vrk.example.com");
         EXPECT_FALSE(c.Security.SkipTLSVerify);
         EXPECT_FALSE(c.Security.AllowHTTPDownloads);
         EXPECT_EQ(c.VRKServer.CommandStopWait, 10s);
         EXPECT_EQ(c.DataTransmission.TrafficUsageDebug.Interval, 10min);
         EXPECT_FALSE(c.DataTransmission.TrafficUsageDebug.Enabled);
         EXPECT_EQ(c.DataConsumption.TrafficUsage.Interval, 6h);
         EXPECT_EQ(c.Events.StorageUsage.Backoff.Factor, 2.0);
         EXPECT_EQ(c.Events.CellularSignalDrop.NormalThreshold, -100);
         EXPECT_EQ(c.Events.WifiConnection.Recovery.StableTime, 30min);
         EXPECT_EQ(c.Events.CpuTemperature.FallbackTemp, 80);
         EXPECT_EQ(c.Gps.Interval, 1min);
         // Must hold before front() and back() are called, which are undefined on an empty vector.
         // A failed ASSERT returns from this lambda, not from the test.
         ASSERT_EQ(c.LiveMonitor.AvailableMetrics.size(), 10u);
         EXPECT_EQ(c.LiveMonitor.AvailableMetrics.front(), "trafficUsage");
         EXPECT_EQ(c.LiveMonitor.AvailableMetrics.back(), "systemDiskUsed");
         // Ten metric names plus the additional entry "all" make eleven, which also shows that the
         // ten names are distinct.
         EXPECT_EQ(c.LiveMonitor.AvailableMetricsMap.size(), 11u);
         EXPECT_TRUE(c.LiveMonitor.AvailableMetricsMap.contains("all"));
       }},
      {"command stop wait", "vrkServer:\n  host: a.example\n  commandStopWait: 2m30s\n", std::nullopt, "",
       [](const Config& c) { EXPECT_EQ(c.VRKServer.CommandStopWait, 150s); }},
      {"no command stop wait", "vrkServer:\n  host: a.example\n  commandStopWait: 0s\n", std::nullopt, "",
       [](const Config& c) { EXPECT_EQ(c.VRKServer.CommandStopWait, 0s); }},
      {"command stop wait beyond a command's hour", "vrkServer:\n  host: a.example\n  commandStopWait: 1h0m1s\n",
       std::nullopt,
       "configuration validation failed: Key: 'Config.VRKServer.CommandStopWait' Error:Field validation for "
       "'CommandStopWait' failed on the 'max' tag"},
      {"negative command stop wait", "vrkServer:\n  host: a.example\n  commandStopWait: -1s\n", std::nullopt,
       "configuration validation failed: Key: 'Config.VRKServer.CommandStopWait' Error:Field validation for "
       "'CommandStopWait' failed on the 'min' tag"},
      {"https prefix", "vrkServer:\n  host: https://a.example\n", std::nullopt, "",
       [](const Config& c) { EXPECT_EQ(c.VRKServer.Host, "a.example"); }},
      {"http prefix once", "vrkServer:\n  host: http://https://a.example\n", std::nullopt, "",
       [](const Config& c) { EXPECT_EQ(c.VRKServer.Host, "https://a.example"); }},
      {"other scheme kept", "vrkServer:\n  host: mqtts://a.example\n", std::nullopt, "",
       [](const Config& c) { EXPECT_EQ(c.VRKServer.Host, "mqtts://a.example"); }},
      {"bare number duration", std::string(kHost) + "gps:\n  interval: 30\n", std::nullopt,
       "failed to parse default config: yaml: unmarshal errors:\n  line 4: cannot read !!int `30` "
       "into a duration (a text such as 1m30s)"},
      {"bare zero duration", std::string(kHost) + "gps:\n  interval: 0\n", std::nullopt,
       "failed to parse default config: yaml: unmarshal errors:\n  line 4: cannot read !!int `0` "
       "into a duration (a text such as 1m30s)"},
      {"duration with unit", std::string(kHost) + "gps:\n  interval: 1m30s\n", std::nullopt, "",
       [](const Config& c) { EXPECT_EQ(c.Gps.Interval, 90s); }},
      {"quoted zero duration breaks its rule", std::string(kHost) + "liveMonitor:\n  interval: \"0\"\n",
       std::nullopt,
       "configuration validation failed: Key: 'Config.LiveMonitor.Interval' Error:Field validation for 'Interval' "
       "failed on the 'min' tag"},
      {"bad duration text", std::string(kHost) + "gps:\n  interval: soon\n", std::nullopt,
       "failed to parse default config: yaml: unmarshal errors:\n  line 4: cannot read !!str `soon` "
       "into a duration (a text such as 1m30s)"},
      {"normal threshold above range", std::string(kHost) + "events:\n  cellularSignalDrop:\n    normalThreshold: 5\n",
       std::nullopt,
       "configuration validation failed: Key: 'Config.Events.CellularSignalDrop.NormalThreshold' Error:Field "
       "validation for 'NormalThreshold' failed on the 'max' tag"},
      {"normal threshold at range end", std::string(kHost) + "events:\n  cellularSignalDrop:\n    normalThreshold: -140\n",
       std::nullopt, "", [](const Config& c) { EXPECT_EQ(c.Events.CellularSignalDrop.NormalThreshold, -140); }},
      {"several breaches, one line each",
       std::string(kHost) + "events:\n  storageUsage:\n    interval: 25h\n  wifiConnection:\n    backoff:\n"
                            "      factor: 0.5\n",
       std::nullopt,
       "configuration validation failed: Key: 'Config.Events.StorageUsage.Interval' Error:Field validation for "
       "'Interval' failed on the 'max' tag\nKey: 'Config.Events.WifiConnection.Backoff.Factor' Error:Field "
       "validation for 'Factor' failed on the 'min' tag"},
      {"rules apply to disabled sections", std::string(kHost) + "gps:\n  enabled: false\n  interval: 1s\n",
       std::nullopt,
       "configuration validation failed: Key: 'Config.Gps.Interval' Error:Field validation for 'Interval' failed "
       "on the 'min' tag"},
      {"user over settings", std::string(kHost) + "gps:\n  enabled: false\n  interval: 2m\n",
       "gps:\n  enabled: true\nunknown:\n  key: 1\n", "",
       [](const Config& c) {
         // Layers merge key by key, not section by section: the user file sets "enabled" alone, so
         // the 2m interval from the settings file survives below it. The user file's unknown
         // section does not stop the load.
         EXPECT_TRUE(c.Gps.Enabled);
         EXPECT_EQ(c.Gps.Interval, 2min);
       }},
      {"user alone", std::nullopt,
       "vrkServer:\n  host: u.example\nsecurity:\n  skipTLSVerify: yes\n  allowHTTPDownloads: true\n", "",
       [](const Config& c) {
         // The required host may come from either file, because validation runs on the merged
         // result. An unquoted "yes" is accepted as true here, whereas "maybe" in a later case is
         // refused.
         EXPECT_EQ(c.VRKServer.Host, "u.example");
         EXPECT_TRUE(c.Security.SkipTLSVerify);
         EXPECT_TRUE(c.Security.AllowHTTPDownloads);
       }},
      {"null keeps the default", std::string(kHost) + "gps:\n  interval:\nevents:\n", std::nullopt, "",
       [](const Config& c) { EXPECT_EQ(c.Gps.Interval, 1min); }},
      {"user parse failure", kHost, "gps:\n  enabled: maybe\n",
       "failed to parse user config: yaml: unmarshal errors:\n  line 2: cannot read !!str `maybe` into a true/false "
       "value"},
      {"section not a mapping", std::string(kHost) + "gps: 5\n", std::nullopt,
       "failed to parse default config: yaml: unmarshal errors:\n  line 3: cannot read !!int `5` into an object"},
      {"document not a mapping", "hello\n", std::nullopt,
       "failed to parse default config: yaml: unmarshal errors:\n  line 1: cannot read !!str `hello` into "
       "the configuration (an object)"},
      {"int too large", std::string(kHost) + "events:\n  cpuTemperature:\n    threshold: 99999999999\n", std::nullopt,
       "failed to parse default config: yaml: unmarshal errors:\n  line 5: cannot read !!int `99999999999` "
       "into a 32-bit whole number"},
      {"float field takes an int", std::string(kHost) + "events:\n  storageUsage:\n    backoff:\n      factor: 3\n",
       std::nullopt, "", [](const Config& c) { EXPECT_EQ(c.Events.StorageUsage.Backoff.Factor, 3.0); }},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a file left by an earlier row cannot stand in for one
    // that this row wants absent.
    ScratchDir dir;
    if (c.settings) WriteFile(dir / "settings.yaml", *c.settings);
    if (c.user) WriteFile(dir / "user.yaml", *c.user);
    auto m = GlobalConfigManager::Load(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      // The case's outcome is settled here; there is no record to check after a failed load.
      EXPECT_EQ(m.error().message(), c.error);
      continue;
    }
    // An ASSERT ends the whole test, so the rows after a failing one do not run; SCOPED_TRACE puts
    // the failing row's name in the output.
    ASSERT_TRUE(m) << m.error().message();
    if (c.check) c.check(*(*m)->GetConfig());
  }
}

TEST(ConfigLoad, SyntaxErrorAndUnreadableFile) {
  ScratchDir dir;
  WriteFile(dir / "settings.yaml", "vrkServer: [\n");
  auto m = GlobalConfigManager::Load(dir.path());
  ASSERT_FALSE(m);
  // Compares the beginning only, which leaves the reported line and the parser's own wording free
  // to differ.
  EXPECT_TRUE(m.error().message().starts_with("failed to parse default config: yaml: line ")) << m.error().message();

  // A settings file that cannot be read does not count.
  ScratchDir dir2;
  // A directory under the file's name exists but cannot be read as a file, even when the tests run
  // as root, where permission bits would not prevent reading. The host then has to come from
  // "user.yaml" for the load to pass validation.
  std::filesystem::create_directories(dir2 / "settings.yaml");
  WriteFile(dir2 / "user.yaml", kHost);
  EXPECT_TRUE(GlobalConfigManager::Load(dir2.path()));
}

TEST(ConfigLoad, NotesOfALoadThatSucceeds) {
  ScratchDir dir;
  WriteFile(dir / "settings.yaml", std::string(kHost) + "gps:\n  enabeld: false\n  interval: 2m\n");
  WriteFile(dir / "user.yaml", "events:\n  cpuTemperature:\n    threshold: 90\n  diskFull: {}\n");
  std::vector<std::string> notes;
  ASSERT_TRUE(GlobalConfigManager::Load(dir.path(), &notes));
  // A missing "user.yaml" is normal; keys nobody reads are named, in file order.
  EXPECT_EQ(notes, (std::vector<std::string>{dir / "settings.yaml" + ": line 4: unknown key gps.enabeld, ignored",
                                             dir / "user.yaml" + ": line 4: unknown key events.diskFull, ignored"}));
  std::filesystem::remove(dir / "user.yaml");
  ASSERT_TRUE(GlobalConfigManager::Load(dir.path(), &notes));
  // The same vector still held two notes from the first load. One note now means that Load starts
  // the list afresh instead of appending to it, which would give three.
  EXPECT_EQ(notes.size(), 1u);
}

// Records every change it is told of.
class Recorder : public ConfigChangeListener {
 public:
  // The journal is shared by reference, so several recorders write into one list and their
  // relative order can be compared. Without a manager the entry leaves out the " current" or "
  // stale" ending.
  Recorder(std::string name, std::vector<std::string>& journal, GlobalConfigManager* mgr = nullptr)
      : name_(std::move(name)), journal_(journal), mgr_(mgr) {}
  void OnConfigChanged(const std::shared_ptr<const Config>& old_config,
                       const std::shared_ptr<const Config>& new_config) override {
    // fmt writes a bool as "true" or "false", so switching GPS off gives an entry such as
    // "a:true->false".
    std::string entry = fmt::format("{}:{}->{}", name_, old_config->Gps.Enabled, new_config->Gps.Enabled);
    // Reads the manager from within the callback, so listeners have to be told without mu_ held
    // exclusively. Comparing shared pointers compares identity: " current" means that the very
    // record passed in is already installed, not merely an equal one.
    if (mgr_ != nullptr) entry += mgr_->GetConfig() == new_config ? " current" : " stale";
    journal_.push_back(entry);
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  GlobalConfigManager* mgr_;
};

// Gives each test its own directory and a manager loaded from it while "user.yaml" does not exist
// yet. A user file that a test writes later is not reflected in the record in memory; it matters
// when UpdateConfig merges into it.
class ConfigUpdate : public ::testing::Test {
 protected:
  // The umask is set first so that the modes of files created in the tests do not depend on the
  // shell that started them. It is a process-wide setting and is not restored.
  void SetUp() override {
    ::umask(022);
    WriteFile(dir_ / "settings.yaml", kHost);
    auto m = GlobalConfigManager::Load(dir_.path());
    ASSERT_TRUE(m) << m.error().message();
    mgr_ = std::move(*m);
  }
  std::string User() const { return ReadFile(dir_ / "user.yaml"); }
  // ReadFile in User() needs a file to read, so tests that expect none ask here instead.
  bool UserExists() const { return std::filesystem::exists(dir_ / "user.yaml"); }

  ScratchDir dir_;
  std::unique_ptr<GlobalConfigManager> mgr_;
};

// Two updates of the same section must end up in one nested mapping and not in two
// "dataTransmission" keys. The doubled braces build JSON objects: a list whose elements are pairs
// starting with a string becomes an object.
TEST_F(ConfigUpdate, OverridesAccumulateInOneMapping) {
  ASSERT_TRUE(mgr_->UpdateConfig([](Config& c) { c.DataTransmission.CellularPerformanceDebug.Enabled = false; },
                                 {{"dataTransmission", {{"cellularPerformanceDebug", {{"enabled", false}}}}}}));
  // Ten minutes is already the default, yet the interval is written. What goes into the file is
  // decided by the overrides, not by comparing the old record with the new one.
  ASSERT_TRUE(mgr_->UpdateConfig(
      [](Config& c) { c.DataTransmission.CellularPerformanceDebug.Interval = 10min; },
      {{"dataTransmission", {{"cellularPerformanceDebug", {{"interval", DurationText(10min)}}}}}}));
  EXPECT_EQ(User(),
            "dataTransmission:\n"
            "  cellularPerformanceDebug:\n"
            "    enabled: false\n"
            "    interval: 10m0s\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "user.yaml").c_str(), &st), 0);
  // The mask drops the file type bits. A user file that the update creates gets mode 0700, in
  // contrast to an existing one, whose mode is kept.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(mgr_->GetConfig()->DataTransmission.CellularPerformanceDebug.Enabled);

  // The file is what the next start reads.
  auto again = GlobalConfigManager::Load(dir_.path());
  ASSERT_TRUE(again);
  // Loads through a second manager, so the value must come from disk and not from the first
  // manager's memory.
  EXPECT_FALSE((*again)->GetConfig()->DataTransmission.CellularPerformanceDebug.Enabled);
}

TEST_F(ConfigUpdate, ExistingFileKeepsItsEntriesAndOrder) {
  WriteFile(dir_ / "user.yaml",
            "gps:\n  interval: 2m\n  enabled: true\nvrkServer:\n  host: \"12\"\nextra: [1, 2]\n", 0640);
  // The updater leaves LiveMonitor alone while the overrides name it, and the call still succeeds.
  // The two arguments are applied separately, the first to the record and the second to the file,
  // so a caller has to keep them in step.
  ASSERT_TRUE(mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = false; },
                                 {{"gps", {{"enabled", false}}}, {"liveMonitor", {{"interval", "20s"}}}}));
  EXPECT_EQ(User(),
            "gps:\n  interval: 2m\n  enabled: false\nvrkServer:\n  host: \"12\"\nextra: [1, 2]\n"
            "liveMonitor:\n  interval: 20s\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "user.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A text that reads like another type stays a text.
  ASSERT_TRUE(mgr_->UpdateConfig([](Config&) {}, {{"vrkServer", {{"host", "true"}}}}));
  // Without the quotes the next reader would take the value for a boolean rather than a host name.
  EXPECT_NE(User().find("host: \"true\""), std::string::npos) << User();
}

// Validation comes before saving and installing, so a refused change must leave no trace in any of
// the three places checked below. The user file is written beforehand to have content whose
// survival can be seen.
TEST_F(ConfigUpdate, RefusedCandidateChangesNothing) {
  WriteFile(dir_ / "user.yaml", "gps:\n  enabled: true\n");
  std::vector<std::string> journal;
  Recorder r("a", journal);
  mgr_->AddListener(&r);
  auto before = mgr_->GetConfig();
  auto st = mgr_->UpdateConfig([](Config& c) { c.Events.CellularSignalDrop.NormalThreshold = 5; },
                               {{"events", {{"cellularSignalDrop", {{"normalThreshold", 5}}}}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "configuration validation failed: Key: 'Config.Events.CellularSignalDrop.NormalThreshold' Error:Field "
            "validation for 'NormalThreshold' failed on the 'max' tag");
  EXPECT_EQ(User(), "gps:\n  enabled: true\n");
  // Pointer equality: not even an equal copy was installed.
  EXPECT_EQ(mgr_->GetConfig(), before);
  EXPECT_TRUE(journal.empty());
  mgr_->RemoveListener(&r);
}

// What an administrator wrote stays byte for byte: only the changed scalars and the added
// keys differ, comments, blank lines, quoting, flow lists and the file's mode included.
TEST_F(ConfigUpdate, UpdatesKeepTheFileAsWritten) {
  // The file is cut into a head and a tail around the "enabled" line, so that the expected text
  // after the first update can reuse both unchanged and differ in that one line.
  const std::string head =
      "# Settings the cloud changed; edit with care.\n"
      "\n"
      "gps:\n";
  const std::string tail =
      "  interval: 1m\n"
      "dataTransmission:\n"
      "  cellularPerformanceDebug: {enabled: true, interval: 10m}\n"
      "extra: [a, \"b\", c]   # kept as written\n";
  WriteFile(dir_ / "user.yaml", head + "  enabled: true     # the receiver is fitted\n" + tail + "# end of file\n",
            0640);
  ASSERT_TRUE(mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = false; }, {{"gps", {{"enabled", false}}}}));
  EXPECT_EQ(User(), head + "  enabled: false     # the receiver is fitted\n" + tail + "# end of file\n");

  // Covers two kinds of edit in one call. The interval is replaced within its flow mapping, from
  // "10m" to "10m0s", although both mean the same duration. The "events" section is new and needs
  // three nested levels, which are added after the last entry but before the closing comment.
  ASSERT_TRUE(mgr_->UpdateConfig(
      [](Config&) {}, {{"dataTransmission", {{"cellularPerformanceDebug", {{"interval", "10m0s"}}}}},
                       {"events", {{"wifiConnection", {{"backoff", {{"max", "1h0m0s"}}}}}}}}));
  EXPECT_EQ(User(),
            "# Settings the cloud changed; edit with care.\n"
            "\n"
            "gps:\n"
            "  enabled: false     # the receiver is fitted\n"
            "  interval: 1m\n"
            "dataTransmission:\n"
            "  cellularPerformanceDebug: {enabled: true, interval: 10m0s}\n"
            "extra: [a, \"b\", c]   # kept as written\n"
            "events:\n"
            "  wifiConnection:\n"
            "    backoff:\n"
            "      max: 1h0m0s\n"
            "# end of file\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "user.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto again = GlobalConfigManager::Load(dir_.path());
  // The edited text has to be valid input for a load too, not only look right.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE((*again)->GetConfig()->Gps.Enabled);
  EXPECT_EQ((*again)->GetConfig()->Events.WifiConnection.Backoff.Max, 1h);
}

// Compares the whole file after one change for a range of layouts. The updater does nothing, so
// the outcome depends on the overrides and the text alone, and one manager can serve all rows
// because each row overwrites the file.
TEST_F(ConfigUpdate, ChangesAreSplicedIntoEachLayout) {
  struct Case {
    const char* name;
    std::string before;
    nlohmann::ordered_json overrides;
    std::string after;
  };
  const nlohmann::ordered_json gpsOff = {{"gps", {{"enabled", false}}}};
  // Existing style is followed where there is some: a mapping indented by four spaces gets its new
  // key at four, and a newly made mapping uses two. A file without a final line end stays without
  // one. Four characters before the change in the row beyond ASCII take two bytes each in UTF-8,
  // so a position counted in characters but used as a byte offset would land four bytes early.
  const Case cases[] = {
      // An installer's empty or comment-only file holds no document: an empty mapping.
      {"empty file", "", gpsOff, "gps:\n  enabled: false\n"},
      {"comment-only file", "# written by the installer\n", gpsOff,
       "# written by the installer\ngps:\n  enabled: false\n"},
      {"comment without a line end", "# x", gpsOff, "# x\ngps:\n  enabled: false\n"},
      {"document marker and comment", "---\n# none yet\n", gpsOff, "---\n# none yet\ngps:\n  enabled: false\n"},
      {"the file's own indentation", "gps:\n    enabled: true\n", {{"gps", {{"interval", "2m0s"}}}},
       "gps:\n    enabled: true\n    interval: 2m0s\n"},
      {"explicit null becomes a mapping", "gps: ~   # off\nx: 1\n", gpsOff, "gps:\n  enabled: false   # off\nx: 1\n"},
      {"implicit null becomes a mapping", "gps:\nx: 1\n", gpsOff, "gps:\n  enabled: false\nx: 1\n"},
      {"quoted value", "vrkServer:\n  host: 'a.example'  # primary\n", {{"vrkServer", {{"host", "b.example"}}}},
       "vrkServer:\n  host: b.example  # primary\n"},
      {"a text that reads as a number stays a text", "vrkServer:\n  host: a\n", {{"vrkServer", {{"host", "12"}}}},
       "vrkServer:\n  host: \"12\"\n"},
      {"flow mapping at the top", "{gps: {enabled: true}}\n", {{"gps", {{"interval", "2m0s"}}}},
       "{gps: {enabled: true, interval: 2m0s}}\n"},
      {"empty flow mapping", "{}  # nothing\n", gpsOff, "{gps: {enabled: false}}  # nothing\n"},
      {"mapping replaced by a value", "extra:\n  a: 1\n  b: 2\ngps:\n  enabled: true\n", {{"extra", "x"}},
       "extra: x\ngps:\n  enabled: true\n"},
      {"no line end at the end", "gps:\n  enabled: true", {{"gps", {{"interval", "2m0s"}}}},
       "gps:\n  enabled: true\n  interval: 2m0s"},
      {"text beyond ASCII before the change",
       "# Einstellungen f\u00fcr das Ger\u00e4t\nname: \"Gr\u00f6\u00dfe\"\ngps:\n  enabled: true\n", gpsOff,
       "# Einstellungen f\u00fcr das Ger\u00e4t\nname: \"Gr\u00f6\u00dfe\"\ngps:\n  enabled: false\n"},
      {"byte order mark", "\xEF\xBB\xBF# c\ngps:\n  enabled: true\n", gpsOff,
       "\xEF\xBB\xBF# c\ngps:\n  enabled: false\n"},
      // A block scalar is not edited in place: the file is written whole, the settings kept.
      {"block scalar", "note: |\n  text\n# gone\n", {{"note", "x"}}, "note: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "user.yaml", c.before);
    auto st = mgr_->UpdateConfig([](Config&) {}, c.overrides);
    ASSERT_TRUE(st) << st.error().message();
    // Byte for byte, so a lost comment or a changed line end shows up as a failure.
    EXPECT_EQ(User(), c.after);
  }
}

// Layouts the splice leaves alone or edits around: whatever the text becomes, it reads
// back with the change and everything else it held.
TEST_F(ConfigUpdate, OddLayoutsStillTakeTheChange) {
  // Includes anchors, explicit tags, a value running over two lines, a comment within a flow
  // mapping, a "?" key, CRLF line ends and a repeated key. In the last three rows "gps" holds a
  // scalar or a list, which has to give way to a mapping.
  for (const std::string before : {
           "gps: &g\n  enabled: true\nother: *g\n",
           "gps: !!map\n  enabled: true\n",
           "gps:\n  enabled: !!bool true\n",
           "gps:\n  enabled: true\nnote: a\n  b\n",
           "gps: {enabled: true, # why\n  interval: 1m}\n",
           "? gps\n: enabled: true\n",
           "gps:\r\n  enabled: true\r\n",
           "gps:\n  enabled: true\ngps:\n  interval: 1m\n",
           "gps: 'it''s'\n",
           "gps: \"a\\\"b\"   # c\n",
           "gps: [1, {a: \"]\"}]\n",
       }) {
    SCOPED_TRACE(before);
    WriteFile(dir_ / "user.yaml", before);
    auto st = mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = false; }, {{"gps", {{"enabled", false}}}});
    ASSERT_TRUE(st) << st.error().message();
    const YAML::Node doc = YAML::Load(User());
    // Parses the result instead of comparing text, since the layout may change here. If the key
    // were missing or no scalar, the conversion would throw, which fails the test as well.
    EXPECT_EQ(doc["gps"]["enabled"].as<std::string>(), "false") << User();
  }
}

// A list at the top has no place for a key, so the merge fails. Saving comes before installing,
// which is why the record in memory is still the old one although the candidate itself was valid.
TEST_F(ConfigUpdate, AFileThatIsNoMappingFailsTheUpdate) {
  WriteFile(dir_ / "user.yaml", "- a\n- b\n");
  auto before = mgr_->GetConfig();
  auto st = mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = false; }, {{"gps", {{"enabled", false}}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to save user config: failed to merge configs: expected mapping nodes");
  EXPECT_EQ(mgr_->GetConfig(), before);
  EXPECT_EQ(User(), "- a\n- b\n");
}

TEST_F(ConfigUpdate, EmptyOverridesLeaveNoFile) {
  // An empty object changes the record in memory without creating a file, so a later load would
  // not see the change. The object is made explicitly because a default-made JSON value is null.
  ASSERT_TRUE(mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = false; }, nlohmann::ordered_json::object()));
  EXPECT_FALSE(UserExists());
  EXPECT_FALSE(mgr_->GetConfig()->Gps.Enabled);
  // An existing file that holds nothing after the merge is removed rather than rewritten as "{}".
  WriteFile(dir_ / "user.yaml", "{}\n");
  ASSERT_TRUE(mgr_->UpdateConfig([](Config&) {}, nlohmann::ordered_json::object()));
  EXPECT_FALSE(UserExists());
}

// The updater gets a whole record and may damage parts that do not come from YAML. The metric
// names are filled in again afterwards, and the host goes through the same prefix stripping as in
// a load.
TEST_F(ConfigUpdate, LiveMonitorNamesSurviveTheUpdaterAndOldRecordsStay) {
  auto before = mgr_->GetConfig();
  ASSERT_TRUE(mgr_->UpdateConfig(
      [](Config& c) {
        c.LiveMonitor.AvailableMetrics.clear();
        c.LiveMonitor.AvailableMetricsMap.clear();
        c.VRKServer.Host = "https://b.example";
        c.Gps.Enabled = false;
      },
      {{"gps", {{"enabled", false}}}}));
  auto after = mgr_->GetConfig();
  EXPECT_EQ(after->LiveMonitor.AvailableMetrics.size(), 10u);
  EXPECT_EQ(after->LiveMonitor.AvailableMetricsMap.size(), 11u);
  EXPECT_EQ(after->VRKServer.Host, "b.example");
  // A reader that keeps an old record goes on seeing its old values, because the updater worked on
  // a copy.
  EXPECT_TRUE(before->Gps.Enabled);
  EXPECT_EQ(before->VRKServer.Host, "vrk.example.com");
}

TEST_F(ConfigUpdate, ListenersInOrderAfterTheChangeIsCurrent) {
  std::vector<std::string> journal;
  Recorder a("a", journal, mgr_.get());
  Recorder b("b", journal, mgr_.get());
  mgr_->AddListener(&a);
  mgr_->AddListener(&b);
  // The same listener may be registered more than once and is told once per registration, so the
  // first change yields a, b, a.
  mgr_->AddListener(&a);
  ASSERT_TRUE(mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = false; }, {{"gps", {{"enabled", false}}}}));
  // Takes the leading entry out of a, b, a and leaves b, a, which is the order seen for the second
  // change.
  mgr_->RemoveListener(&a);  // the first registration only
  Recorder unknown("x", journal);
  mgr_->RemoveListener(&unknown);
  ASSERT_TRUE(mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = true; }, {{"gps", {{"enabled", true}}}}));
  EXPECT_EQ(journal, (std::vector<std::string>{"a:true->false current", "b:true->false current",
                                               "a:true->false current", "b:false->true current",
                                               "a:false->true current"}));
  // The second registration of "a" is still in place and has to go before the recorder is
  // destroyed.
  mgr_->RemoveListener(&a);
  mgr_->RemoveListener(&b);
}

// Changes from several threads are told in the order they were installed: each
// notification's old record is the record of the one before.
class Chain : public ConfigChangeListener {
 public:
  void OnConfigChanged(const std::shared_ptr<const Config>& old_config,
                       const std::shared_ptr<const Config>& new_config) override {
    // The first notification has nothing to compare with, so the check starts at the second. The
    // fields have no lock of their own and rely on the manager telling one change at a time.
    if (last_ && last_ != old_config) broken_ = true;
    last_ = new_config;
    ++count_;
  }
  std::shared_ptr<const Config> last_;
  bool broken_ = false;
  int count_ = 0;
};

TEST_F(ConfigUpdate, ConcurrentChangesAreToldInOrder) {
  Chain chain;
  mgr_->AddListener(&chain);
  {
    // The inner scope matters: a jthread joins in its destructor, so the four threads have
    // finished before the chain's fields are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // The loop variable is captured by value, since it changes while the threads are already
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Gives 40 distinct intervals, from 1 minute (t = 0, i = 0) to 40 minutes (t = 3, i =
          // 9).
          auto interval = std::chrono::minutes(1 + t * 10 + i);
          EXPECT_TRUE(mgr_->UpdateConfig([&](Config& c) { c.Gps.Interval = interval; },
                                         {{"gps", {{"interval", DurationText(interval)}}}}));
        }
      });
    }
  }
  // Four threads with ten updates each: none may be dropped or merged with another.
  EXPECT_EQ(chain.count_, 40);
  EXPECT_FALSE(chain.broken_);
  // The last record told must also be the one installed last; otherwise listeners would be left
  // with an outdated view.
  EXPECT_EQ(chain.last_, mgr_->GetConfig());
  mgr_->RemoveListener(&chain);
}

class Throwing : public ConfigChangeListener {
 public:
  void OnConfigChanged(const std::shared_ptr<const Config>&, const std::shared_ptr<const Config>&) override {
    // Throws on the first call only, so the same listener can show that a later change still
    // reaches it.
    if (calls_++ == 0) throw std::runtime_error("listener failed");
  }
  int calls_ = 0;
};

// The exception passes through UpdateConfig to the caller, but the change still has to count as
// told. Changes take numbered turns, so an uncounted one would leave the second update waiting,
// and the test would hang instead of failing.
TEST_F(ConfigUpdate, ThrowingListenerDoesNotHoldBackLaterChanges) {
  Throwing t;
  mgr_->AddListener(&t);
  EXPECT_THROW((void)mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = false; }, {{"gps", {{"enabled", false}}}}),
               std::runtime_error);
  EXPECT_FALSE(mgr_->GetConfig()->Gps.Enabled);  // installed before the listeners were told
  EXPECT_TRUE(mgr_->UpdateConfig([](Config& c) { c.Gps.Enabled = true; }, {{"gps", {{"enabled", true}}}}));
  // The second call proves that the listener stays registered after it has thrown.
  EXPECT_EQ(t.calls_, 2);
  mgr_->RemoveListener(&t);
}

// The size check makes an added or removed series show up here. Lookups use at(), which throws for
// an unknown key, so a renamed series fails the test rather than reading an empty entry.
TEST(ThermalTable, ProductSeries) {
  const auto& m = ThermalConfigMap();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("KX-10A-KX-20A").ShutdownNode, "trip_point_0_temp");
  EXPECT_EQ(m.at("KX-30A").ShutdownNode, "trip_point_1_temp");
  EXPECT_EQ(m.at("KX-80A").ThermalZone, "thermal_zone1");
  EXPECT_TRUE(m.at("KX-40A").Support);
}

}  // namespace
}  // namespace orvel::agent::config
