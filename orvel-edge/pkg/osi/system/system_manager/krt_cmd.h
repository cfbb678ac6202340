// The command lines of the platform's system-management tool "ov-system-mgmt", one
// wrapper per line of the tool's command table, and the exit statuses its callers test.
// The tool is run by name (through PATH) with the daemon's runners; its combined output
// and exit status are all that is read.
//
//   cmdutils::ExecResult r = system_manager::BackupInfo("/media/SDp1");
//   if (r.exit_status == system_manager::kNoBackupExitStatus) { /* no backup there */ }
//
//   // In a task: runs until it ends or the task's context ends, then its whole
//   // process group is killed.
//   r = system_manager::SnapshotCreate(ctx, /*hot=*/true);
//
// `dir` is the mount point of a partition the client named: "--directory" and `dir`
// follow the other arguments when it is not empty; without it the tool works in its own
// backup directory (kDefaultBackupDir). A backup's info and estimate are reads that
// many ask for at once: callers of the same line share a run under way, or a result a
// second old (cmdutils::ExecSharedWithTimeout); each command of a task forgets what is
// kept when it ends, as its change may show there. The wrappers keep no state of their
// own; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::system_manager {

inline constexpr std::string_view kTool = "ov-system-mgmt";

// Where the tool keeps its backup when it is given no "--directory".
inline constexpr std::string_view kDefaultBackupDir = "/boot_device/p3/backup";

// Exit statuses with a meaning of their own.
inline constexpr int kInsufficientSpaceExitStatus = 20;  // an estimate: space is short
inline constexpr int kNoSnapshotExitStatus = 21;
inline constexpr int kNoFailbackExitStatus = 22;
inline constexpr int kNoBackupExitStatus = 23;

// Time limits of the reads, in seconds.
inline constexpr int kInfoTimeoutSeconds = 10;
inline constexpr int kBackupEstimateTimeoutSeconds = 180;
inline constexpr int kEstimateTimeoutSeconds = 30;

// The full argument list: the tool, `args`, then "--directory" `dir` when `dir` is set.
std::vector<std::string> CommandLine(std::vector<std::string> args, std::string_view dir = "");

// backup info --json [--directory DIR]                                 10 s, shared
[[nodiscard]] cmdutils::ExecResult BackupInfo(std::string_view dir);
// backup create --size --json [--directory DIR]                       180 s, shared
[[nodiscard]] cmdutils::ExecResult BackupEstimateSize(std::string_view dir);
// backup create -y --no-progress [--compress] --hot|--cold [--directory DIR]   task
[[nodiscard]] cmdutils::ExecResult BackupCreate(const Context& ctx, bool compress, bool hot, std::string_view dir);
// backup restore -y --no-progress [--directory DIR]                    task
[[nodiscard]] cmdutils::ExecResult BackupRestore(const Context& ctx, std::string_view dir);
// backup delete -y [--directory DIR]                                   task
[[nodiscard]] cmdutils::ExecResult BackupDelete(const Context& ctx, std::string_view dir);

// snapshot info --json                                                 10 s
[[nodiscard]] cmdutils::ExecResult SnapshotInfo();
// snapshot create --size --json                                        30 s
[[nodiscard]] cmdutils::ExecResult SnapshotEstimateSize();
// snapshot create -y --no-progress --hot|--cold                        task
[[nodiscard]] cmdutils::ExecResult SnapshotCreate(const Context& ctx, bool hot);
// snapshot restore -y --no-progress                                    task
[[nodiscard]] cmdutils::ExecResult SnapshotRestore(const Context& ctx);
// snapshot delete -y                                                   task
[[nodiscard]] cmdutils::ExecResult SnapshotDelete(const Context& ctx);

// system-failback info --json                                          10 s
[[nodiscard]] cmdutils::ExecResult FailbackInfo();
// system-failback enable --size --json                                 30 s
[[nodiscard]] cmdutils::ExecResult FailbackEstimateSize();
// system-failback enable -y --no-progress --hot|--cold                 task
[[nodiscard]] cmdutils::ExecResult FailbackEnable(const Context& ctx, bool hot);
// system-failback disable -y                                           task
[[nodiscard]] cmdutils::ExecResult FailbackDisable(const Context& ctx);

// default restore -y --no-progress                                     task
[[nodiscard]] cmdutils::ExecResult DefaultRestore(const Context& ctx);
// default decommission -y --no-progress                                task
[[nodiscard]] cmdutils::ExecResult DefaultDecommission(const Context& ctx);

// An estimate succeeded: the tool exited 0, or 20 (it printed its figures and found the
// space short).
bool EstimateSucceeded(const cmdutils::ExecResult& r);

// A task's outcome from the tool's run: its output as the task's log, and on failure
// "<failure>: %w" ("failed to restore snapshot: exit status 21").
[[nodiscard]] task_manager::TaskOutput TaskOutcome(const cmdutils::ExecResult& r, std::string_view failure);

}  // namespace orvel::edge::osi::system_manager
