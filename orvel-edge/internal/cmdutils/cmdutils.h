// The daemon's command runners: how every component runs the platform's tools and
// reads what they print. A command is an argument list (program first, found through
// PATH when it holds no "/"), never a shell line; each run gets its own process group,
// no standard input, default signal handling and no inherited descriptors beyond the
// three standard ones, and standard output and error land in one buffer in the order
// written.
//
//   ExecResult r = ExecWithTimeout(10, {"ov-interface-mgmt", "--json", "dio", "list"});
//   if (r.error) return Fail(Wrap(*r.error, "failed to list dio: {}, log: {}", *r.error, r.output));
//
//   auto info = FetchJSON<DeviceInfo>({"ov-ver", "--json"}, 10);   // DeviceInfo has a ReadJson
//
// After the program ended (or was killed at its limit) the runners read its output for
// at most the output grace: a background child that inherited the output cannot hold
// the caller, and a time limit bounds the call.
//
// The tools of request handlers, runs with a time limit (ExecWithTimeout and what is
// built on it: FetchJSON, ExecSharedWithTimeout) and those whose callers take their
// place first (TakeToolPlace) and then run them with a limit of their own
// (ExecOptionsWithTimeout, kSystemToolLimit), are shared as the server's other places
// are: so every place comes back in a bounded time, also from a tool that hangs. At most
// kToolsAtOnce run at once in the process, at most kToolsOfOneClient of them for one
// client (ToolClient: the account a request acts for, else the local process that sent
// it), kToolsKeptForPrivileged of them only for privileged clients (accounts that hold
// the administrator role, logins, the daemon's own work), and kToolsKeptForChanges more
// for changes too (an operator's request that changes the device), so that no number of
// other accounts keeps an administrator's device reads or a login waiting, nor readers
// an operator's change. The others wait in line, in order, each for at most its own time
// limit (or kToolsLineWait, or its caller's, for one that takes its place itself) before
// its run starts; the line holds at most kToolsWaiting of them, kToolsWaitingOfOneClient
// of one client, and kToolsWaitingKeptForPrivileged of its places are kept for privileged
// ones, kToolsWaitingKeptForChanges more for changes. A run that finds no place (the line full, or no
// place within its limit, or its client gone) runs nothing: under a ToolClientScope (in a
// request) it throws ToolsBusy, which the daemon's servers answer 503 with Retry-After
// kToolsRetryAfterSeconds (server::PlatformToolsOfClient), so no handler has to tell a
// busy device from a failing tool and no reader takes a refusal for a value; without one
// it returns ErrToolsBusy. The runs of the task work, until the task's context ends,
// stand in no line: the single task worker bounds them.
//
// Who the client is comes from the calling thread: the daemon's servers set a
// ToolClientScope around each request's handlers; the login handler sets kLoginsClient
// around its own (a login is no account yet). Without a scope (the task worker, boot,
// timers, watchers) a run is the daemon's own work, kDaemonClient: privileged, and
// never turned away by the line's bounds, as its threads are few.
//
//   ToolClientScope scope({.key = "account 5", .rank = ToolRank::kOrdinary});
//   ExecResult r = ExecWithTimeout(10, {"ov-ver", "-s"});   // may throw ToolsBusy
//
// A tool that only reads may run through ExecSharedWithTimeout: a caller with the same
// command line gets the result of the run in progress, or of one that ended less than
// kSharedResultAge ago, and only a caller that finds neither takes a place and runs it
// (a run in progress is one that has its place: nobody waits behind another client's
// turn in line). After a change that such a result may not show, ForgetSharedRuns()
// makes later callers run afresh.
//
//   ExecResult r = ExecSharedWithTimeout(10, {"systemctl", "is-enabled", "x.service"});
//
// All functions are safe to call from any number of threads at once.
//
// See also: the process start underneath is common/process.h; the daemon's process set-
// up is pkg/edgef/process.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/text_forms.h"
#include "common/jsonread.h"
#include "common/process.h"
#include "orvel-edge/internal/admission/admission.h"

namespace orvel::edge::cmdutils {

// What a run gives back. `output` is filled on every path, also when `error` is set.
struct ExecResult {
  std::string output{};
  // 0 on success; the program's code when it exited non-zero; -1 when it did not start,
  // ended by a signal (a kill at the time limit too) or was stopped by its context.
  int exit_status = 0;
  // "exit status 3", "signal: killed", the context's error, or the start error.
  std::optional<Error> error{};

  bool ok() const { return !error; }
};

// How long output is still read once the program has ended.
inline constexpr std::chrono::milliseconds kOutputGrace{2000};
// The limit a run without a positive number of seconds gets.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
// The places of runs with a time limit: in all, of one client, kept for privileged
// clients, kept for changes beside those; the line's places likewise.
//
// Kept for changes: an operator's change runs its tools one after another (a setter,
// then the read of what it set; the backup's state before its task is queued), one
// place at a time, so two places let two changes (or one client's whole share) run as
// they would unloaded, whatever readers do. The total stays what a device runs at once;
// readers keep 3 places running and 16 in line between them, enough for a crowd of
// device reads to be served within a tool's limit, if slower. An operator's reads take
// readers' places too, so no crowd of reads, an operator's included, fills the places
// kept for changes. In line, one client's whole share is kept for changes, as for
// privileged clients.
inline constexpr size_t kToolsAtOnce = 8;
inline constexpr size_t kToolsOfOneClient = 2;
inline constexpr size_t kToolsKeptForPrivileged = 3;
inline constexpr size_t kToolsKeptForChanges = 2;
inline constexpr size_t kToolsWaiting = 32;
inline constexpr size_t kToolsWaitingOfOneClient = 8;
inline constexpr size_t kToolsWaitingKeptForPrivileged = 8;
inline constexpr size_t kToolsWaitingKeptForChanges = 8;
// How long a run that takes its place itself (TakeToolPlace) waits in line for it.
inline constexpr std::chrono::seconds kToolsLineWait{10};
// The time limit of the short system tools that a request runs once it holds its place
// (systemctl, date, timedatectl, chronyc, faillock, the shell line over the PAM stack):
// they take well under a second, so only one that hangs meets it, and its place comes
// back then rather than never.
inline constexpr std::chrono::seconds kSystemToolLimit{30};
// When a request refused for want of a place may come again.
inline constexpr int kToolsRetryAfterSeconds = 2;
// How old a result of ExecSharedWithTimeout may be, counted from the end of its run.
inline constexpr std::chrono::milliseconds kSharedResultAge{1000};
// A run with a time limit that found no place.
inline const Error ErrToolsBusy = Error::New("too many platform tools running at once, try again later");

// What a run refused for want of a place throws in a request (see above).
class ToolsBusy : public std::runtime_error {
 public:
  ToolsBusy() : std::runtime_error(ErrToolsBusy.message()) {}
};

// Which of the kept places a run may take: none, those kept for changes, or all of them.
using ToolRank = admission::FairTurnstile::Rank;

// Whose share a run takes.
struct ToolClient {
  std::string key;  // "account 5", "pid 1234", "logins", "daemon"
  // kChange: a request that changes the device, of an account that may (an operator's);
  // kPrivileged: an administrator's request, logins, the daemon's own work.
  ToolRank rank = ToolRank::kOrdinary;
  // Waits in line beyond the line's bounds, for its time limit alone: for clients whose
  // callers are bounded elsewhere (the logins in progress, the daemon's own threads).
  bool unbounded = false;
  // Ends a wait in line (the request's client hung up).
  std::stop_token stop{};
};
// Logins: privileged, since an administrator logs in too, and bounded by the logins in
// progress at once.
inline const ToolClient kLoginsClient{.key = "logins", .rank = ToolRank::kPrivileged, .unbounded = true, .stop = {}};
// The daemon's own work, outside any request.
inline const ToolClient kDaemonClient{.key = "daemon", .rank = ToolRank::kPrivileged, .unbounded = true, .stop = {}};

// Makes `client` the calling thread's for the scope's life; the previous one comes back
// at its end. Whoever sets a scope answers ToolsBusy.
class ToolClientScope {
 public:
  explicit ToolClientScope(ToolClient client);
  // The client as `tell` says it, asked only once a run needs it (telling may cost a
  // look-up that most requests, which run no tool, need not pay).
  explicit ToolClientScope(std::function<ToolClient()> tell);
  ~ToolClientScope();
  ToolClientScope(const ToolClientScope&) = delete;
  ToolClientScope& operator=(const ToolClientScope&) = delete;

  // What a scope holds, for the runners.
  struct State {
    std::function<ToolClient()> tell;
    std::optional<ToolClient> told;
  };

 private:
  std::optional<State> previous_;
};

// The calling thread's client: its innermost scope's, else kDaemonClient.
ToolClient CurrentToolClient();

// The places themselves, to look at (how many run and wait, of a client too).
const admission::FairTurnstile& ToolPlaces();

// The limit of the short system tool `tool` (its program, as its command names it):
// kSystemToolLimit, unless a test's ScopedSystemToolLimit says otherwise for it.
std::chrono::milliseconds SystemToolLimit(std::string_view tool = "");

// For tests: SystemToolLimit() is `limit` for the object's life, so that a hung tool
// meets its limit in a moment: for every tool, or for `tool` alone, so that the other
// tools of the same request keep theirs however slow a busy machine makes them. One at
// a time.
class ScopedSystemToolLimit {
 public:
  explicit ScopedSystemToolLimit(std::chrono::milliseconds limit, std::string tool = "");
  ~ScopedSystemToolLimit();
  ScopedSystemToolLimit(const ScopedSystemToolLimit&) = delete;
  ScopedSystemToolLimit& operator=(const ScopedSystemToolLimit&) = delete;

  struct Limit {
    std::chrono::milliseconds limit = kSystemToolLimit;
    std::string tool{};  // empty: every tool
  };

 private:
  Limit previous_;
};

// The limit ExecWithTimeout applies: `seconds` when positive, else kDefaultTimeout.
std::chrono::seconds EffectiveTimeout(int seconds);

// Runs `cmd` for at most EffectiveTimeout(seconds); at the limit its whole process group
// is killed (SIGKILL: the program and what it started), and a warning names the program
// and its limit.
[[nodiscard]] ExecResult ExecWithTimeout(int seconds, const std::vector<std::string>& cmd,
                                         std::chrono::milliseconds output_grace = kOutputGrace);

// A place among the platform tools for a run its caller starts and bounds itself, taken
// as ExecWithTimeout takes its own: for the calling thread's client, waiting in line at
// most `wait`, and held until the pass is destroyed. For the tools of requests that
// ExecWithTimeout cannot run as they need (their output apart or discarded, an
// environment of their own, a context): the run that follows keeps a limit of its own
// (ExecOptionsWithTimeout, a context with a deadline), so that the place comes back. A
// refusal throws ToolsBusy under a ToolClientScope; without one it is nullopt, and
// nothing may run (the caller fails with ErrToolsBusy).
//
//   auto place = TakeToolPlace("systemctl");
//   if (!place) return Fail(ErrToolsBusy);
//   SplitResult r = ExecOptionsWithTimeout({.argv = {"systemctl", "start", unit}}, SystemToolLimit("systemctl"));
[[nodiscard]] std::optional<admission::FairTurnstile::Pass> TakeToolPlace(std::string_view what,
                                                                          std::chrono::seconds wait = kToolsLineWait);

// TakeToolPlace for a caller that answers a refusal itself (the account tools, whose
// readers are also the account store's own work): it never throws ToolsBusy.
[[nodiscard]] std::optional<admission::FairTurnstile::Pass> EnterToolsLine(std::chrono::seconds wait);

// ExecWithTimeout for a tool without side effects, shared (see above): by `seconds` and
// `cmd`.
[[nodiscard]] ExecResult ExecSharedWithTimeout(int seconds, const std::vector<std::string>& cmd);
// The same for a read its caller runs itself (a pipeline, say), shared by `key`: `run`
// is called with a place (taken as ExecWithTimeout takes it, waiting up to `limit`) and
// runs the tool itself within `limit`.
[[nodiscard]] ExecResult ShareRead(const std::string& key, std::chrono::seconds limit,
                                   const std::function<ExecResult()>& run);
// Callers of ExecSharedWithTimeout and ShareRead from now on run afresh: no result from
// before, nor of a run in progress now, is given to them.
void ForgetSharedRuns();
// Calls ForgetSharedRuns() as it goes: held by a change whose end later readers must
// see, whichever way it ends.
struct ForgetSharedRunsAtEnd {
  ForgetSharedRunsAtEnd() = default;
  ForgetSharedRunsAtEnd(const ForgetSharedRunsAtEnd&) = delete;
  ForgetSharedRunsAtEnd& operator=(const ForgetSharedRunsAtEnd&) = delete;
  ~ForgetSharedRunsAtEnd() { ForgetSharedRuns(); }
};

// Runs `cmd` until it ends or `ctx` ends; then its whole process group is killed and the
// context's error returned. A context that has already ended starts nothing.
[[nodiscard]] ExecResult ExecWithContext(const Context& ctx, const std::vector<std::string>& cmd,
                                         std::chrono::milliseconds output_grace = kOutputGrace);

// ExecWithContext with the working directory `dir` (a program run from its own
// directory finds the files that came with it).
[[nodiscard]] ExecResult ExecWithContextIn(const Context& ctx, const std::string& dir,
                                           const std::vector<std::string>& cmd,
                                           std::chrono::milliseconds output_grace = kOutputGrace);

// What a run with its standard error kept apart gives back, for tools whose standard
// error tells something their standard output does not (systemctl's "unit not found").
struct SplitResult {
  std::string out{};
  std::string err{};
  int exit_status = 0;  // as in ExecResult
  std::optional<Error> error{};

  bool ok() const { return !error; }
};

// Runs `cmd` like ExecWithContext, with standard output and standard error read apart.
[[nodiscard]] SplitResult ExecSplitWithContext(const Context& ctx, const std::vector<std::string>& cmd,
                                               std::chrono::milliseconds output_grace = kOutputGrace);

// Runs the program of `opts` for at most `limit`, for a caller that holds its place
// among the platform tools already (TakeToolPlace), always in a process group of its
// own: at the limit the whole group is killed and logged, as ExecWithTimeout kills its
// own ("signal: killed"). `out` is the combined output (Process::Output::kCombined) or
// the standard output (kSeparate, with `err` the standard error); nothing for kDiscard.
//
//   auto place = TakeToolPlace("date");
//   SplitResult r = ExecOptionsWithTimeout({.argv = {"date", "-s", t}, .output = Process::Output::kDiscard},
//                                          SystemToolLimit("date"));
[[nodiscard]] SplitResult ExecOptionsWithTimeout(const Process::Options& opts, std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds output_grace = kOutputGrace);

// Runs "sh" "-c" `line` without a time limit and without logging. The output is the
// standard output, a newline, and the standard error. Only for fixed lines: build them
// from constant text and ShellQuote (common/process.h), never from outside input.
[[nodiscard]] ExecResult RunCmdlineOutSilent(std::string_view line,
                                             std::chrono::milliseconds output_grace = kOutputGrace);
// The same for at most `limit`: then the shell and all it started (the line's whole
// process group) are killed, and the error reads "signal: killed".
[[nodiscard]] ExecResult RunCmdlineOutSilentWithTimeout(std::chrono::milliseconds limit, std::string_view line,
                                                        std::chrono::milliseconds output_grace = kOutputGrace);

// JSON readers for FetchJSON. A result type supplies its own, found by argument-dependent
// lookup in its namespace:
//
//   Status ReadJson(const nlohmann::json& v, DeviceInfo& out) {
//     return JsonRecord(v, "DeviceInfo").Field("serialNumber", out.serialNumber).Finish();
//   }
//
// These cover texts, raw JSON and lists of anything that has a reader; null leaves the
// zero value everywhere.
[[nodiscard]] Status ReadJson(const nlohmann::json& v, std::string& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, nlohmann::json& out);

template <class T>
[[nodiscard]] Status ReadJson(const nlohmann::json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Fail(ValueReadError(JsonTypeName(v), ValueKind::kList));
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    if (auto st = ReadJson(v[i], items[i]); !st) return st;
  }
  out = std::move(items);
  return {};
}

// Runs `cmd` with ExecWithTimeout(seconds) and reads its whole output (standard error
// included, so a warning there fails the read) as JSON into a fresh T; "null" gives T's
// zero value. Errors: "failed to execute command [prog arg]: exit status 1" and
// "failed to unmarshal JSON: invalid character 'x' looking for beginning of value".
template <class T>
[[nodiscard]] Result<T> FetchJSON(const std::vector<std::string>& cmd, int seconds) {
  ExecResult r = ExecWithTimeout(seconds, cmd);
  if (r.error) return Fail(Wrap(*r.error, "failed to execute command {}: {}", ListText(cmd), *r.error));
  auto doc = ParseJson(r.output);
  if (!doc) return Fail(Wrap(doc.error(), "failed to unmarshal JSON: {}", doc.error()));
  T value{};
  if (doc->is_null()) return value;
  if (auto st = ReadJson(*doc, value); !st) return Fail(Wrap(st.error(), "failed to unmarshal JSON: {}", st.error()));
  return value;
}

}  // namespace orvel::edge::cmdutils
