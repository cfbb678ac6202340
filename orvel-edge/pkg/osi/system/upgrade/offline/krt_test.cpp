/*
 * Checks the offline provider in two ways: the JSON readers and buildInfo on literal documents
 * alone, and the updater-driven methods against a simulated device that records each command line
 * and can be told to fail. The upload and task tests share a fixture that owns the device and the
 * provider and clears the temporary root after each test. Messages, logs and command lines are
 * mostly compared as whole strings, so a change of wording or of argument order shows up here.
 */
#include "orvel-edge/pkg/osi/system/upgrade/offline/krt.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::offline {
namespace {

namespace fs = std::filesystem;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Version 2.0 has two status elements, 1.9 has one and 1.8 has none. The first element of 2.0 sets
// upgradeLocalState and the last sets only refreshUpgradeState, so the expected upgradeAvailable
// of false proves that the last element replaces the earlier one whole; its flags are not combined
// with it.
TEST(OfflineReleaseTest, StatusesMergeByVersionTheLastWinning) {
  auto pack = nlohmann::json::parse(R"({
    "productSeries": "S", "optionCode": "LX",
    "release": [
      {"version": "2.0", "builddate": "b2", "availableModels": [], "changelog": {"added": ["a"], "removed": null}},
      {"version": "1.9", "builddate": "b1"},
      {"version": "1.8"}
    ]})");
  PDWPackInfo info;
  ASSERT_TRUE(ReadJson(pack, info));
  PDWPackStatusList status(3);
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(R"({"version": "2.0", "upgradeLocalState": true})"), status[0]));
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(R"({"version": "1.9", "refreshUpgradeState": true})"), status[1]));
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(R"({"version": "2.0", "refreshUpgradeState": true})"), status[2]));
  // Comparing the dumped text pins the member order too. It also keeps an empty list apart from an
  // absent one: 2.0 gives availableModels as [], while 1.9, which lacks the member, gives null.
  EXPECT_EQ(ToJson(buildInfo(info, status)).dump(),
            R"({"productSeries":"S","optionCode":"LX","release":[)"
            R"({"version":"2.0","builddate":"b2","availableModels":[],"status":{"upgradeAvailable":false,"refreshUpgradeAvailable":true},)"
            R"("changelog":{"added":["a"],"changed":null,"removed":null,"fixed":null,"security":null,"deprecated":null}},)"
            R"({"version":"1.9","builddate":"b1","availableModels":null,"status":{"upgradeAvailable":false,"refreshUpgradeAvailable":true},)"
            R"("changelog":{"added":null,"changed":null,"removed":null,"fixed":null,"security":null,"deprecated":null}},)"
            R"({"version":"1.8","builddate":"","availableModels":null,"status":{"upgradeAvailable":false,"refreshUpgradeAvailable":false},)"
            R"("changelog":{"added":null,"changed":null,"removed":null,"fixed":null,"security":null,"deprecated":null}}]})");
  // Without releases the list still has to be written as [] and not as null.
  EXPECT_EQ(ToJson(buildInfo(PDWPackInfo{}, {})).dump(), R"({"productSeries":"","optionCode":"","release":[]})");

  PDWRelease bad;
  // The two failures sit at different depths: a text where the list belongs, then a number inside
  // a proper list. Both messages name the same field, but the expected type in brackets changes
  // from the list to its element.
  Status st = ReadJson(nlohmann::json::parse(R"({"availableModels": "all"})"), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot read a text into field PDWRelease.availableModels (a list of texts)");
  st = ReadJson(nlohmann::json::parse(R"({"availableModels": ["a", 1]})"), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot read a number into field PDWRelease.availableModels (a text)");
}

class OfflineUploadTest : public ::testing::Test {
 protected:
  // Spooled uploads on the temporary root's file system, as the server leaves them.
  UploadedFile Spooled(const std::string& name, const std::string& content) {
    // The spool lies below the same root as the pack directories, which is what lets Upload move
    // the files; the later check that the sources are gone depends on it.
    const std::string path = edgef::TempRoot() + "/spool-test/" + name;
    orvel::testutil::WriteFile(path, content);
    return {.filename = name, .path = path};
  }
  // What is left of the pack directories.
  static size_t PackDirs() {
    const fs::path dir = edgef::TempRoot() + "/system/offline";
    // The directory may not exist yet, and the iterator's constructor would throw on a missing
    // path.
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // GoogleTest calls this before it destroys the fixture's members, so the device still exists
  // while the files are removed.
  void TearDown() override { fs::remove_all(edgef::TempRoot()); }

  SimDevice dev_;
  KRTProvider p_;
};

TEST_F(OfflineUploadTest, ConfiguresTwiceWithTheMovedFilesThenRemovesThem) {
  UploadedFile pack = Spooled("pack-1.5.0.tar", "pack");
  UploadedFile sig = Spooled("pack-1.5.0.tar.signed", "sig");
  // Asked before and after the upload, so that the change to true can only come from the upload.
  EXPECT_FALSE(p_.IsAvailable());
  Status st = p_.Upload(pack, sig);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(p_.IsAvailable());
  // Moved, not copied.
  EXPECT_FALSE(fs::exists(pack.path));
  EXPECT_FALSE(fs::exists(sig.path));
  const std::vector<std::string> calls = dev_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Both runs must be identical, which lets the pattern below be checked against the first one
  // alone.
  EXPECT_EQ(calls[0], calls[1]);
  EXPECT_THAT(calls[0], ::testing::MatchesRegex("ov-sw-updater configure -p .*/system/offline/pack-[0-9]+/"
                                                "pack-1\\.5\\.0\\.tar -s .*/pack-1\\.5\\.0\\.tar\\.signed "
                                                "--no-progress"));
  EXPECT_EQ(dev_.ReadFile("/platform/ov-sw-updater/configure-count"), "2\n");
  EXPECT_EQ(PackDirs(), 0u);

  // A failing configure: the updater's output in the message, the directory gone too.
  dev_.SetFault("ov-sw-updater", "configure", {.status = 3, .output = "bad signature\n"});
  st = p_.Upload(Spooled("p.tar", "pack"), Spooled("p.signed", "sig"));
  ASSERT_FALSE(st);
  // The message nests from the outside in: the step of Upload, the configure run, its exit status,
  // then the raw output with its line feed kept.
  EXPECT_EQ(st.error().message(),
            "configuring PDW pack: failed to configure PDW pack: exit status 3, log: bad signature\n");
  EXPECT_EQ(PackDirs(), 0u);

  // A spooled file that is gone can't be saved.
  st = p_.Upload({.filename = "gone.tar", .path = edgef::TempRoot() + "/none"}, Spooled("s.signed", "sig"));
  ASSERT_FALSE(st);
  // Only the beginning is compared, since the rest depends on the temporary path and the system's
  // error text.
  EXPECT_THAT(st.error().message(), HasSubstr("saving data file gone.tar: opening source file: open "));
}

TEST_F(OfflineUploadTest, TasksRunTheUpdater) {
  task_manager::TaskOutput out = p_.Upgrade(Context(), UpgradeRequest{.version = "1.5.0", .failback = true});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.log, "Upgrade to 1.5.0 completed, system failback kept\n");
  out = p_.Upgrade(Context(), UpgradeRequest{.version = "1.5.0", .failback = false});
  EXPECT_FALSE(out.error);
  dev_.SetFault("ov-sw-updater", "refresh-upgrade", {.status = 2, .output = "no pack\n"});
  out = p_.RefreshUpgrade(Context(), RefreshUpgradeRequest{.version = "1.4.1"});
  ASSERT_TRUE(out.error);
  // Unlike Upload, a task keeps the two apart: the error holds just the exit status and the
  // updater's output goes to the log.
  EXPECT_EQ(out.error->message(), "exit status 2");
  EXPECT_EQ(out.log, "no pack\n");
  // Empty user data and user data of the other request's type are told apart by their messages.
  EXPECT_EQ(p_.Upgrade(Context(), {}).error->message(), "userdata is nil");
  EXPECT_EQ(p_.Upgrade(Context(), RefreshUpgradeRequest{}).error->message(), "userdata is not of type UpgradeRequest");
  EXPECT_EQ(p_.RefreshUpgrade(Context(), UpgradeRequest{}).error->message(),
            "userdata is not of type RefreshUpgradeRequest");
  // Exactly three calls: the run that was made to fail is recorded, while the three calls with
  // unusable user data never reached the updater.
  EXPECT_THAT(dev_.Calls(),
              ElementsAre("ov-sw-updater upgrade -r 1.5.0 --local --force --no-progress --system-failback",
                          "ov-sw-updater upgrade -r 1.5.0 --local --force --no-progress",
                          "ov-sw-updater refresh-upgrade -r 1.4.1 --force --no-progress"));
}

}  // namespace
}  // namespace orvel::edge::osi::offline
