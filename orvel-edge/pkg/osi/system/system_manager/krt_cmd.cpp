/*
 * Builds the argument lists for the system-management tool and picks the runner that suits each
 * one. Reads run under a fixed time limit, and the backup reads also go through the shared runner.
 * Commands that alter the device go through Change, which runs them under the task's context and
 * afterwards drops the shared results. The two helpers at the end interpret a finished run for the
 * callers.
 */
#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"

#include <utility>

namespace orvel::edge::osi::system_manager {
namespace {

const char* Mode(bool hot) { return hot ? "--hot" : "--cold"; }

// A command of a task: it changes what the reads show, so the reads kept from before it
// are forgotten once it ends (and a read that ran beside it is not kept).
cmdutils::ExecResult Change(const Context& ctx, std::vector<std::string> args, std::string_view dir = "") {
  cmdutils::ExecResult r = cmdutils::ExecWithContext(ctx, CommandLine(std::move(args), dir));
  // This happens whatever the outcome, because a command that failed or was stopped may already
  // have changed part of the state. A new command that alters the device must go through Change
  // too, or a backup read could go on showing the old state.
  cmdutils::ForgetSharedRuns();
  return r;
}

}  // namespace

// The directory option comes last: {"backup", "delete", "-y"} with "/m" gives "ov-system-mgmt
// backup delete -y --directory /m". An empty directory adds neither the option nor an empty
// argument.
std::vector<std::string> CommandLine(std::vector<std::string> args, std::string_view dir) {
  args.insert(args.begin(), std::string(kTool));
  if (!dir.empty()) {
    args.emplace_back("--directory");
    args.emplace_back(dir);
  }
  return args;
}

cmdutils::ExecResult BackupInfo(std::string_view dir) {
  return cmdutils::ExecSharedWithTimeout(kInfoTimeoutSeconds, CommandLine({"backup", "info", "--json"}, dir));
}

// The --size flag makes this "create" line an estimate, so it is run as a read and does not clear
// the shared results.
cmdutils::ExecResult BackupEstimateSize(std::string_view dir) {
  return cmdutils::ExecSharedWithTimeout(kBackupEstimateTimeoutSeconds,
                                         CommandLine({"backup", "create", "--size", "--json"}, dir));
}

// The mode is always passed, while --compress is added only on request and goes before it. Change
// adds the directory after both.
cmdutils::ExecResult BackupCreate(const Context& ctx, bool compress, bool hot, std::string_view dir) {
  std::vector<std::string> args = {"backup", "create", "-y", "--no-progress"};
  if (compress) args.emplace_back("--compress");
  args.emplace_back(Mode(hot));
  return Change(ctx, std::move(args), dir);
}

cmdutils::ExecResult BackupRestore(const Context& ctx, std::string_view dir) {
  return Change(ctx, {"backup", "restore", "-y", "--no-progress"}, dir);
}

cmdutils::ExecResult BackupDelete(const Context& ctx, std::string_view dir) {
  return Change(ctx, {"backup", "delete", "-y"}, dir);
}

// Unlike the backup reads, this one uses the plain runner, so each call starts the tool anew.
cmdutils::ExecResult SnapshotInfo() {
  return cmdutils::ExecWithTimeout(kInfoTimeoutSeconds, CommandLine({"snapshot", "info", "--json"}));
}

cmdutils::ExecResult SnapshotEstimateSize() {
  return cmdutils::ExecWithTimeout(kEstimateTimeoutSeconds, CommandLine({"snapshot", "create", "--size", "--json"}));
}

cmdutils::ExecResult SnapshotCreate(const Context& ctx, bool hot) {
  return Change(ctx, {"snapshot", "create", "-y", "--no-progress", Mode(hot)});
}

cmdutils::ExecResult SnapshotRestore(const Context& ctx) {
  return Change(ctx, {"snapshot", "restore", "-y", "--no-progress"});
}

cmdutils::ExecResult SnapshotDelete(const Context& ctx) {
  return Change(ctx, {"snapshot", "delete", "-y"});
}

cmdutils::ExecResult FailbackInfo() {
  return cmdutils::ExecWithTimeout(kInfoTimeoutSeconds, CommandLine({"system-failback", "info", "--json"}));
}

// Although the subcommand is "enable", --size makes it a read with a time limit, and it takes no
// task context.
cmdutils::ExecResult FailbackEstimateSize() {
  return cmdutils::ExecWithTimeout(kEstimateTimeoutSeconds,
                                   CommandLine({"system-failback", "enable", "--size", "--json"}));
}

cmdutils::ExecResult FailbackEnable(const Context& ctx, bool hot) {
  return Change(ctx, {"system-failback", "enable", "-y", "--no-progress", Mode(hot)});
}

cmdutils::ExecResult FailbackDisable(const Context& ctx) {
  return Change(ctx, {"system-failback", "disable", "-y"});
}

cmdutils::ExecResult DefaultRestore(const Context& ctx) {
  return Change(ctx, {"default", "restore", "-y", "--no-progress"});
}

cmdutils::ExecResult DefaultDecommission(const Context& ctx) {
  return Change(ctx, {"default", "decommission", "-y", "--no-progress"});
}

// Status 20 comes with an error set, so testing the error alone would throw away figures that the
// tool did print.
bool EstimateSucceeded(const cmdutils::ExecResult& r) {
  return !r.error || r.exit_status == kInsufficientSpaceExitStatus;
}

// The output is kept on both paths, so the task's log also shows what the tool printed before it
// failed. The runner's error is passed to Wrap as the cause as well as being written into the
// text.
task_manager::TaskOutput TaskOutcome(const cmdutils::ExecResult& r, std::string_view failure) {
  if (r.error) return {r.output, Wrap(*r.error, "{}: {}", failure, *r.error)};
  return {r.output, std::nullopt};
}

}  // namespace orvel::edge::osi::system_manager
