/*
 * Checks the exact command line of each wrapper, the exit statuses that count as a successful
 * estimate, and the errors and records that come from reading an estimate. The first two tests run
 * the wrappers against a simulated device. The last one hands JSON text straight to the parser and
 * needs no device.
 */
#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-edge/pkg/osi/system/system_manager/krt_mapper.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::system_manager {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;

TEST(SystemManagerCommandTest, EachWrapperRunsItsCommandLine) {
  const Context ctx;
  struct Case {
    std::function<cmdutils::ExecResult()> run;
    std::string line;
  };
  // The table covers each optional part both present and absent: the directory, --compress, and
  // the hot or cold mode. A new wrapper or option needs a row here, since the loop checks only
  // what is listed.
  const Case cases[] = {
      {[] { return BackupInfo(""); }, "backup info --json"},
      {[] { return BackupInfo("/media/SDp1"); }, "backup info --json --directory /media/SDp1"},
      {[] { return BackupEstimateSize("/media/SDp1"); }, "backup create --size --json --directory /media/SDp1"},
      {[&] { return BackupCreate(ctx, false, true, ""); }, "backup create -y --no-progress --hot"},
      {[&] { return BackupCreate(ctx, true, false, ""); }, "backup create -y --no-progress --compress --cold"},
      {[&] { return BackupCreate(ctx, true, true, "/media/SDp1"); },
       "backup create -y --no-progress --compress --hot --directory /media/SDp1"},
      {[&] { return BackupRestore(ctx, "/m"); }, "backup restore -y --no-progress --directory /m"},
      {[&] { return BackupDelete(ctx, ""); }, "backup delete -y"},
      {[] { return SnapshotInfo(); }, "snapshot info --json"},
      {[] { return SnapshotEstimateSize(); }, "snapshot create --size --json"},
      {[&] { return SnapshotCreate(ctx, false); }, "snapshot create -y --no-progress --cold"},
      {[&] { return SnapshotRestore(ctx); }, "snapshot restore -y --no-progress"},
      {[&] { return SnapshotDelete(ctx); }, "snapshot delete -y"},
      {[] { return FailbackInfo(); }, "system-failback info --json"},
      {[] { return FailbackEstimateSize(); }, "system-failback enable --size --json"},
      {[&] { return FailbackEnable(ctx, true); }, "system-failback enable -y --no-progress --hot"},
      {[&] { return FailbackDisable(ctx); }, "system-failback disable -y"},
      {[&] { return DefaultRestore(ctx); }, "default restore -y --no-progress"},
      {[&] { return DefaultDecommission(ctx); }, "default decommission -y --no-progress"},
  };
  for (const Case& c : cases) {
    // A new device for each case means that its list of calls holds just the one line under test.
    // The backup reads may be answered from a shared result without a run, so their rows use lines
    // that differ from one another.
    SimDevice dev;
    // The canned success stands in for the tool's real work. Only the recorded line matters here,
    // so the result of the run is dropped.
    dev.SetFault("ov-system-mgmt", "all", {.status = 0, .output = ""});
    (void)c.run();
    EXPECT_THAT(dev.Calls(), ElementsAre("ov-system-mgmt " + c.line));
  }
}

TEST(SystemManagerCommandTest, AnEstimateSucceedsWithStatusZeroOrTwenty) {
  SimDevice dev;
  // 900 required out of 1000 available fits, so the tool exits with 0.
  dev.WriteFile("/platform/ov-system-mgmt/estimate/snapshot/required", "900");
  dev.WriteFile("/platform/ov-system-mgmt/estimate/snapshot/available", "1000");
  cmdutils::ExecResult r = SnapshotEstimateSize();
  EXPECT_TRUE(EstimateSucceeded(r)) << r.output;
  EXPECT_EQ(r.exit_status, 0);

  // One unit more than the available 1000 is enough to turn the status into 20.
  dev.WriteFile("/platform/ov-system-mgmt/estimate/snapshot/required", "1001");
  r = SnapshotEstimateSize();
  EXPECT_EQ(r.exit_status, kInsufficientSpaceExitStatus);
  EXPECT_TRUE(EstimateSucceeded(r));
  // The output of a run with status 20 must still parse in full, because callers show these
  // figures to explain the shortage.
  auto est = ParseEstimate(r.output, "OVSMSnapshotEstimateSize", "OVSMSnapshotSize");
  ASSERT_TRUE(est) << est.error().message();
  EXPECT_EQ(ToJson(ToEstimateSize(*est)).dump(),
            R"({"estimatedSize":1001,"availableSize":1000,"spaceSufficient":false,"unit":"MB"})");

  // Status 3 is neither 0 nor 20, so the estimate counts as failed.
  dev.SetFault("ov-system-mgmt", "snapshot create", {.status = 3});
  EXPECT_FALSE(EstimateSucceeded(SnapshotEstimateSize()));
}

TEST(SystemManagerCommandTest, EstimateReadErrorsNameTheAreasRecords) {
  // A number written as text is refused, not converted. The error names the size record, because
  // the fault lies inside requiredSpace.
  auto est = ParseEstimate(R"({"requiredSpace": {"value": "9"}})", "OVSMBackupEstimateSize", "OVSMBackupSize");
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().message(), "json: cannot read a text into field OVSMBackupSize.value (a whole number)");
  // Here the fault is in the outer record, so that name is quoted. The two missing sizes are not
  // what gets reported.
  est = ParseEstimate(R"({"spaceSufficient": 1})", "OVSMBackupEstimateSize", "OVSMBackupSize");
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().message(),
            "json: cannot read a number into field OVSMBackupEstimateSize.spaceSufficient (a true/false value)");
  // Only the required space's unit counts.
  est = ParseEstimate(
      R"({"requiredSpace": {"value": 5, "unit": "GB"}, "availableSpace": {"value": 7, "unit": "MB"}, "spaceSufficient": true})",
      "R", "S");
  // The available 7 is copied without conversion, and the result carries "GB" from the required
  // space.
  ASSERT_TRUE(est);
  EXPECT_EQ(ToJson(ToEstimateSize(*est)).dump(),
            R"({"estimatedSize":5,"availableSize":7,"spaceSufficient":true,"unit":"GB"})");
}

}  // namespace
}  // namespace orvel::edge::osi::system_manager
