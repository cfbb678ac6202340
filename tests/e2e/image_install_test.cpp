// Image install in the real daemon on a simulated device, over its socket: the boot
// manager's stand-in at /usr/bin/ov-boot-mgmt below the root, data partitions as
// directories of the device, the call log.
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::testutil::ErrorEnvelope;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* kInstall = "/api/v1/system/image/install";
// Successful installs are checked against this text byte for byte, so spacing counts too, while
// refusals are parsed as JSON before they are compared.
constexpr const char* kDone = R"({"message":"upload and auto install successfully, please reboot the system"})";


// The stamp of a stored name for `t` (the daemon's zone is UTC here).
std::string StampAt(std::time_t t) {
  // Broken-down time counts years from 1900 and months from 0, hence the two additions in the
  // format call.
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  // Zero-padded fields of fixed width make every stamp 16 characters long and let plain string
  // comparison follow time order. FileNamesAndStoredNames relies on both.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

class ImageInstallTest : public ::testing::Test {
 protected:
  // SDp1 starts out mounted for each test of this fixture, so they can install at once without
  // going through the partitions resource.
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready());
    dev_.SetPartition("SDp1", true, "/media/SDp1");
  }

  // A form part "field=@file;filename=name".
  std::string Part(const std::string& field, const std::string& name, const std::string& content = "bytes") {
    // The counter gives each part a file of its own, so several parts of one request never
    // overwrite each other. The name the daemon sees comes from "filename=", not from this path.
    const std::string path = scratch_ / ("part-" + std::to_string(++parts_));
    orvel::testutil::WriteFile(path, content);
    return field + "=@" + path + ";filename=" + name;
  }
  // The partition goes into the query string as it is, so a caller has to percent-encode special
  // characters itself, as "a%2Fp1" does for "a/p1".
  SimDaemon::Answer Install(const std::string& partition, const std::vector<std::string>& parts) {
    return daemon_.Upload(std::string(kInstall) + "?partition=" + partition, parts);
  }
  // The boot manager's last call.
  std::string LastCall() const {
    const std::vector<std::string> calls = dev_.Calls("ov-boot-mgmt");
    // With no call logged this gives an empty string, so a matcher fails normally instead of
    // back() being used on an empty vector.
    return calls.empty() ? "" : calls.back();
  }

  // Declaration order matters: the zone is set and the device exists before daemon_ is
  // constructed, and destruction runs the other way round, so the daemon goes first.
  orvel::testutil::ScopedEnv tz_{"TZ", "UTC"};
  orvel::testutil::ScratchDir scratch_{"image-e2e"};
  SimDevice dev_;
  SimDaemon daemon_{dev_};
  int parts_ = 0;
};

// The simulated device's own SD card, mounted through the partitions resource.
TEST(ImageInstallOnTheDeviceTest, OntoTheMountedSdCard) {
  // The setup is built locally because the fixture would already have mounted SDp1, and the first
  // upload here needs it unmounted.
  orvel::testutil::ScopedEnv tz("TZ", "UTC");
  orvel::testutil::ScratchDir scratch("image-e2e");
  SimDevice dev;
  SimDaemon daemon(dev);
  ASSERT_TRUE(daemon.ready());
  orvel::testutil::WriteFile(scratch / "system.img", "image");
  orvel::testutil::WriteFile(scratch / "system.bin", "integrity");
  // No "filename=" is given, so the parts go under their files' own names, which is why the stored
  // name below ends in "-system.img". The same parts serve both uploads.
  const std::vector<std::string> parts = {"file=@" + scratch / "system.img", "checksum=@" + scratch / "system.bin"};
  SimDaemon::Answer got = daemon.Upload(std::string(kInstall) + "?partition=SDp1", parts);
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(409, "partition not mounted, please mount it first"));

  got = daemon.Do("PATCH", "/api/v1/device/partitions/SDp1", R"({"mounted":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  got = daemon.Upload(std::string(kInstall) + "?partition=SDp1", parts);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kDone);
  const std::vector<std::string> calls = dev.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.back(),
              MatchesRegex("ov-boot-mgmt image_auto_install -d SDp1 -f orvel-edge-[0-9]{8}T[0-9]{6}Z-system\\.img"));
  // The stored name is the last argument and holds no space, so everything after the last space is
  // the name: "... -d SDp1 -f orvel-edge-20250102T030405Z-system.img" yields
  // "orvel-edge-20250102T030405Z-system.img".
  const std::string stored = calls.back().substr(calls.back().rfind(' ') + 1);
  EXPECT_EQ(dev.ReadFile("/media/SDp1/" + stored), "image");
}

// The rows also pin which check answers first. SDq1 is unmounted as well, yet the refusal is about
// p1, and "-p1" ends in p1 but fails as a name. For disk1_p1 the boot manager is given "disk1",
// the directory under /media, not the partition's name.
TEST_F(ImageInstallTest, PartitionNames) {
  dev_.SetPartition("mmcblk2p1", true, "/media/mmcblk2p1");
  dev_.SetPartition("disk1_p1", true, "/media/disk1");
  dev_.SetPartition("SDq1", false, "");
  dev_.SetPartition("UNMp1", false, "");
  dev_.SetPartition("SYSp1", true, "/boot_device_other");
  const std::string bad_name = "invalid name: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are "
                               "allowed, and length must be between 1 and 32 characters";
  struct Case {
    std::string partition;
    int status;
    std::string message;  // for errors
    std::string device;   // for successes
  } cases[] = {
      {"mmcblk2p1", 200, "", "mmcblk2p1"},
      {"disk1_p1", 200, "", "disk1"},
      {"disk1_p2", 400, "only support partition p1 for image installation", ""},
      {"SDq1", 400, "only support partition p1 for image installation", ""},
      {"", 400, "missing partition name", ""},
      {"-p1", 400, bad_name, ""},
      {"a%2Fp1", 400, bad_name, ""},
      {"nosuch_p1", 400, "partition not found, please check the partition name", ""},
      {"UNMp1", 409, "partition not mounted, please mount it first", ""},
      {"SYSp1", 400, "partition not allowed, do not specify system partition", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    // Image and checksum are valid in every row, so only the partition can cause a refusal.
    SimDaemon::Answer got = Install(c.partition, {Part("file", "system.img"), Part("checksum", "system.bin")});
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 200) {
      EXPECT_EQ(got.body, kDone);
      // Calls of earlier rows stay in the log, but the two accepted rows expect different devices,
      // so the second cannot match the call of the first.
      EXPECT_THAT(LastCall(), MatchesRegex("ov-boot-mgmt image_auto_install -d " + c.device +
                                           " -f orvel-edge-[0-9]{8}T[0-9]{6}Z-system\\.img"));
    } else {
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(c.status, c.message));
    }
  }
}

// "Enabled" requires the signature whether or not a checksum comes along, "Disabled" requires the
// checksum whether or not a signature does, and "Unsupported" accepts the image alone.
TEST_F(ImageInstallTest, SecureBootDecidesTheCompanionFile) {
  const std::string no_signature = "secure boot is enabled, but no signature file provided";
  const std::string no_integrity = "secure boot is disabled, but no integrity file provided";
  struct Case {
    std::string secure_boot;
    bool binary, signature;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"Enabled", false, false, no_signature}, {"Enabled", true, false, no_signature},
      {"Enabled", false, true, ""},            {"Enabled", true, true, ""},
      {"Disabled", false, false, no_integrity}, {"Disabled", false, true, no_integrity},
      {"Disabled", true, false, ""},            {"Disabled", true, true, ""},
      {"Unsupported", false, false, ""},        {"Unsupported", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secure_boot + (c.binary ? " +bin" : "") + (c.signature ? " +signed" : ""));
    // The state changes while the same daemon keeps running, so each install has to go by the
    // current value, not one remembered from an earlier row.
    dev_.Set("secure-boot", c.secure_boot);
    std::vector<std::string> parts = {Part("file", "system.img")};
    if (c.binary) parts.push_back(Part("checksum", "system.bin"));
    if (c.signature) parts.push_back(Part("signature", "system.signed"));
    SimDaemon::Answer got = Install("SDp1", parts);
    if (c.refusal.empty()) {
      EXPECT_EQ(got.status, 200) << got.body;
    } else {
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, c.refusal));
    }
  }
}

// Extensions are case-sensitive and only the last one counts: "system.IMG" and "system.img.gz" are
// both refused. A leading hyphen is refused although hyphens are allowed elsewhere in a name.
TEST_F(ImageInstallTest, FileNamesAndStoredNames) {
  struct Case {
    std::vector<std::string> parts;
    std::string message;
  } cases[] = {
      {{Part("file", "system.IMG"), Part("checksum", "s.bin")}, "file extension must be .img"},
      {{Part("file", "system.img.gz"), Part("checksum", "s.bin")}, "file extension must be .img"},
      {{Part("file", "system.img"), Part("checksum", "s.txt")}, "file extension must be .bin"},
      {{Part("file", "system.img"), Part("checksum", "s.bin"), Part("signature", "s.sig")},
       "file extension must be .signed"},
      {{Part("checksum", "s.bin")}, "missing 'file' in form-data"},
      {{Part("file", "-system.img"), Part("checksum", "s.bin")},
       "invalid filename: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are allowed, and length must "
       "be between 1 and 255 characters"},
  };
  for (const Case& c : cases) {
    SimDaemon::Answer got = Install("SDp1", c.parts);
    EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, c.message)) << c.message;
  }
  // Not a form at all: no image.
  EXPECT_EQ(json::parse(daemon_.Call("POST", std::string(kInstall) + "?partition=SDp1", R"({"file":"x"})").body),
            ErrorEnvelope(400, "missing image file"));
  // None of the refused requests left a file behind, not even those whose image part was valid and
  // only a companion was wrong.
  EXPECT_TRUE(fs::is_empty(dev_.Path("/media/SDp1")));

  // All three, under one stamp of the request's time.
  dev_.Set("secure-boot", "Enabled");
  // The request's stamp must lie between the two clock readings. Stamps have whole seconds, so the
  // bounds are inclusive: all three may be equal.
  const std::time_t before = std::time(nullptr);
  SimDaemon::Answer got = Install("SDp1", {Part("file", "system.img", "image"), Part("checksum", "system.bin", "bin"),
                                           Part("signature", "system.img.signed", "sig")});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(got.status, 200) << got.body;
  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator(dev_.Path("/media/SDp1"))) stored.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared by
  // position.
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(stored.size(), 3u);
  // Skips "orvel-edge-" and takes 16 characters: 8 for the date, "T", 6 for the time and "Z".
  const std::string stamp = stored[0].substr(std::string("orvel-edge-").size(), 16);
  EXPECT_GE(stamp, StampAt(before));
  EXPECT_LE(stamp, StampAt(after));
  const std::string prefix = "orvel-edge-" + stamp + "-";
  // The prefix was taken from the first name alone, so matching all three against it proves that
  // they share one stamp.
  EXPECT_THAT(stored, ElementsAre(prefix + "system.bin", prefix + "system.img", prefix + "system.img.signed"));
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/" + prefix + "system.img"), "image");
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/" + prefix + "system.img.signed"), "sig");
  EXPECT_THAT(dev_.Calls(), ::testing::Contains("ov-boot-mgmt image_auto_install -d SDp1 -f " + prefix +
                                                "system.img"));
}

TEST_F(ImageInstallTest, TheBootManagersFailures) {
  // A failing "image_auto_install -r" does not stop the install: the request below still succeeds.
  dev_.SetFault("ov-boot-mgmt", "image_auto_install -r", {.status = 1, .output = "nothing to reset\n"});
  SimDaemon::Answer got = Install("SDp1", {Part("file", "a.img"), Part("checksum", "a.bin")});
  EXPECT_EQ(got.status, 200) << got.body;

  // A failing "-d" call does fail the request, and the answer carries the exit status and the
  // tool's output, including its newline.
  dev_.SetFault("ov-boot-mgmt", "image_auto_install -d", {.status = 3, .output = "device busy\n"});
  got = Install("SDp1", {Part("file", "b.img", "kept"), Part("checksum", "b.bin")});
  EXPECT_EQ(json::parse(got.body),
            ErrorEnvelope(500, "auto install execution failed: exit status 3, log: device busy\n"));
  // The image must survive the failed install. The suffix singles it out from the files of the
  // first install, and a match adds 1 only if its content is intact too.
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dev_.Path("/media/SDp1"))) {
    if (e.path().filename().string().ends_with("-b.img")) kept += orvel::testutil::ReadFile(e.path()) == "kept";
  }
  EXPECT_EQ(kept, 1u);
}

TEST_F(ImageInstallTest, ALinkAtTheStoredNameIsNotWrittenThrough) {
  orvel::testutil::WriteFile(scratch_ / "victim", "untouched");
  // Links for every stamp the request may take.
  const std::time_t now = std::time(nullptr);
  // The stamp cannot be known beforehand, so there is one link for each of 30 seconds starting
  // now. The request has to be stamped within that window to meet a link.
  for (std::time_t t = now; t < now + 30; ++t) {
    fs::create_symlink(scratch_ / "victim", dev_.Path("/media/SDp1/orvel-edge-" + StampAt(t) + "-evil.img"));
  }
  SimDaemon::Answer got = Install("SDp1", {Part("file", "evil.img", "payload"), Part("checksum", "evil.bin")});
  EXPECT_EQ(got.status, 500);
  // "Too many levels of symbolic links" is the text of ELOOP, which open gives for a link as the
  // last path component under O_NOFOLLOW.
  EXPECT_THAT(json::parse(got.body)["error"]["message"].get<std::string>(),
              MatchesRegex("failed to create image file: open .*/media/SDp1/orvel-edge-[0-9T]+Z-evil\\.img: too many "
                           "levels of symbolic links"));
  EXPECT_EQ(orvel::testutil::ReadFile(scratch_ / "victim"), "untouched");
  // The install stops before the boot manager is called at all, be it with "-r" or "-d".
  EXPECT_THAT(dev_.Calls("ov-boot-mgmt"), ElementsAre());
}

}  // namespace
}  // namespace orvel::e2e
