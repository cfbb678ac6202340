/*
 * Drives KRTProvider against a simulated device whose ov-system-mgmt records its calls and can be
 * given faults. The tests cover a snapshot's life from creation to deletion, the error texts and
 * logs of failed tasks, and the errors of the info and estimate queries. The last one lets a
 * task's context expire while the tool hangs, and looks through /proc to see that the tool's child
 * process is gone too.
 */
#include "orvel-edge/pkg/osi/system/system_manager/snapshot/krt.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::snapshot {
namespace {

using namespace std::chrono_literals;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;

// Fixes the local zone to Berlin so that converted times can be compared as text. GoogleTest
// builds a new fixture for each test, so faults, files and recorded calls do not carry over.
class SnapshotProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  SimDevice dev_;
  KRTProvider p_;
};

TEST_F(SnapshotProviderTest, CreateThenReadThenDelete) {
  // Asked before any create, so the tool has no snapshot to report.
  auto none = p_.GetInfo();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoSnapshotFile));

  task_manager::TaskOutput out = p_.Create(Context(), SnapshotReq{.Mode = "hot"});
  EXPECT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.log, "Snapshot created (hot)\n");
  // Only exactly "hot" is hot.
  out = p_.Create(Context(), SnapshotReq{.Mode = "HOT"});
  EXPECT_FALSE(out.error);

  // Sets the creation time to a known value. Berlin is one hour ahead of UTC in March, so 09:07 is
  // expected back as 10:07+01:00.
  dev_.WriteFile("/platform/ov-system-mgmt/snapshot/create-time", "2024.03.05-09:07:00");
  auto info = p_.GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(ToJson(*info).dump(), R"({"createTime":"2024-03-05T10:07:00+01:00","size":{"value":1024,"unit":"MB"}})");

  EXPECT_FALSE(p_.Restore(Context(), {}).error);
  out = p_.Delete(Context(), {});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.log, "Snapshot deleted\n");
  // The whole call list is compared in order, which also shows that "HOT" was run with --cold.
  EXPECT_THAT(dev_.Calls(), ElementsAre("ov-system-mgmt snapshot info --json",
                                        "ov-system-mgmt snapshot create -y --no-progress --hot",
                                        "ov-system-mgmt snapshot create -y --no-progress --cold",
                                        "ov-system-mgmt snapshot info --json",
                                        "ov-system-mgmt snapshot restore -y --no-progress",
                                        "ov-system-mgmt snapshot delete -y"));
}

TEST_F(SnapshotProviderTest, TaskFailures) {
  // Both calls are refused on their userdata, before the tool is run.
  EXPECT_EQ(p_.Create(Context(), {}).error->message(), "userdata is nil");
  EXPECT_EQ(p_.Create(Context(), std::string("hot")).error->message(), "userdata is not of type SnapshotReq");

  // A failed create drops the tool's output: the task's log stays empty.
  dev_.SetFault("ov-system-mgmt", "snapshot create", {.status = 5, .output = "no space left\n"});
  task_manager::TaskOutput out = p_.Create(Context(), SnapshotReq{.Mode = "cold"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "failed to create snapshot: exit status 5");
  EXPECT_EQ(out.log, "");

  // Restore and delete keep it.
  out = p_.Restore(Context(), {});
  // No snapshot exists here, since the only create failed, so the tool itself answers with status
  // 21 and no fault is needed.
  EXPECT_EQ(out.error->message(), "failed to restore snapshot: exit status 21");
  EXPECT_EQ(out.log, "Error: no snapshot file\n");
  out = p_.Delete(Context(), {});
  EXPECT_EQ(out.error->message(), "failed to delete snapshot: exit status 21");
  EXPECT_EQ(out.log, "Error: no snapshot file\n");
}

TEST_F(SnapshotProviderTest, InfoAndEstimateErrors) {
  dev_.SetFault("ov-system-mgmt", "snapshot info", {.status = 1, .output = "busy\n"});
  auto info = p_.GetInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "failed to get snapshot info: exit status 1, log: busy\n");

  // The tool succeeds here but prints a number where a text belongs, so the error comes from
  // reading the JSON and names record and field.
  dev_.SetFault("ov-system-mgmt", "snapshot info --json", {.status = 0, .output = R"({"createTime": 7})"});
  info = p_.GetInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "failed to unmarshal snapshot info: json: cannot read a number into field "
            "OVSMSnapshotInfo.createTime (a text)");

  // 4096 needed against 100 available must give spaceSufficient false, yet the call itself
  // succeeds.
  dev_.WriteFile("/platform/ov-system-mgmt/estimate/snapshot/required", "4096");
  dev_.WriteFile("/platform/ov-system-mgmt/estimate/snapshot/available", "100");
  auto est = p_.EstimateSize();  // status 20: still the printed figures
  ASSERT_TRUE(est) << est.error().message();
  EXPECT_EQ(ToJson(*est).dump(), R"({"estimatedSize":4096,"availableSize":100,"spaceSufficient":false,"unit":"MB"})");

  dev_.SetFault("ov-system-mgmt", "snapshot create --size", {.status = 2, .output = "boom\n"});
  est = p_.EstimateSize();
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().message(), "failed to estimate snapshot size: exit status 2");
  // Status 0 with output that is not JSON must fail as an unmarshal error, not as a failed run.
  dev_.SetFault("ov-system-mgmt", "snapshot create --size", {.status = 0, .output = "<html>\n"});
  est = p_.EstimateSize();
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().message(), "failed to unmarshal snapshot size: invalid character '<' looking for beginning of value");
}

// True while some process runs "sleep <arg>".
bool SleepRuns(const std::string& arg) {
  // /proc/<pid>/cmdline ends each argument with a NUL byte. The NULs are appended as single
  // characters because a C string literal would end at the first one.
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // Read without throwing: the process may end between the listing and the read.
    if (orvel::testutil::ReadFile(e.path() / "cmdline") == want) return true;
  }
  return false;
}

TEST_F(SnapshotProviderTest, TheTasksTimeOutKillsTheToolsWholeProcessGroup) {
  // A delay no other test uses: the stand-in's sleep child is found by it.
  const double delay = 40 + (::getpid() % 1000) / 1000.0;
  // The delay is unique to this process: pid 12345 gives 40.345, which to_string turns into the
  // argument "40.345000".
  dev_.SetFault("ov-system-mgmt", "snapshot create", {.delay = delay});
  const std::string arg = std::to_string(delay);

  // The task's time must end while the stand-in's sleep runs. On a loaded machine the
  // stand-in may not reach its sleep within a short time: try again with twice the time.
  bool seen = false;
  // The limits are 1.5, 3, 6 and 12 seconds, so there are at most four tries; the loop ends early
  // once the sleep was seen.
  for (auto limit = std::chrono::milliseconds(1500); !seen && limit <= 12s; limit *= 2) {
    auto [ctx, cancel] = Context::WithTimeout(Context(), limit);
    std::atomic<bool> running = false;
    // Create blocks this thread, so a second one looks for the sleep. It stops when the sleep is
    // found or the context ends, so joining it cannot hang.
    std::jthread watch([&, c = ctx] {
      while (!c.Done() && !running) {
        running = SleepRuns(arg);
        std::this_thread::sleep_for(10ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    task_manager::TaskOutput out = p_.Create(ctx, SnapshotReq{.Mode = "hot"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 35s);  // not the sleep's 40 s
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "failed to create snapshot: context deadline exceeded");
    watch.join();
    seen = running;
  }
  // Without a sleep that was seen running, its absence below would prove nothing.
  ASSERT_TRUE(seen);
  // The sleeping child went with the group, not only the shell.
  EXPECT_TRUE(orvel::testutil::WaitFor([&] { return !SleepRuns(arg); }));
}

}  // namespace
}  // namespace orvel::edge::osi::snapshot
