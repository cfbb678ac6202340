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
// Runs with a time limit (ExecWithTimeout and what is built on it: FetchJSON,
// ExecSharedWithTimeout) are the tools of request handlers: at most kToolsAtOnce of them
// run at once in the process, the others wait in line, in order, for at most their own
// time limit before their run starts (then ErrToolsBusy, with nothing run). A crowd of
// requests thus never runs so many tools that each starves the others past its limit.
// Runs until a context ends (the task work) stand in no line.
//
// A tool that only reads may run through ExecSharedWithTimeout: while the same command
// line runs, a caller with it waits for that run and gets its result. After a change
// that a run in flight may not see, ForgetSharedRuns() makes later callers start their
// own.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/text_forms.h"
#include "common/jsonread.h"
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
// How many runs with a time limit may run at once.
inline constexpr size_t kToolsAtOnce = 8;
// A run with a time limit that found no free place in line before its limit.
inline const Error ErrToolsBusy = Error::New("too many platform tools running at once, try again later");

// The limit ExecWithTimeout applies: `seconds` when positive, else kDefaultTimeout.
std::chrono::seconds EffectiveTimeout(int seconds);

// Runs `cmd` for at most EffectiveTimeout(seconds); at the limit only the program
// itself is killed (SIGKILL), not the rest of its group.
[[nodiscard]] ExecResult ExecWithTimeout(int seconds, const std::vector<std::string>& cmd,
                                         std::chrono::milliseconds output_grace = kOutputGrace);

// A place among the kToolsAtOnce runs, for a tool that its caller starts itself (the
// account tools, which need their own environment and input): held until the pass is
// destroyed. nullopt when no place came free within `wait` (nothing may run then).
[[nodiscard]] std::optional<admission::Turnstile::Pass> EnterToolsLine(std::chrono::seconds wait);

// ExecWithTimeout, shared with the callers of the same `seconds` and `cmd` that come
// while it runs. Only for tools without side effects.
[[nodiscard]] ExecResult ExecSharedWithTimeout(int seconds, const std::vector<std::string>& cmd);
// Callers of ExecSharedWithTimeout from now on start their own run.
void ForgetSharedRuns();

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

// Runs "sh" "-c" `line` without a time limit and without logging. The output is the
// standard output, a newline, and the standard error. Only for fixed lines: build them
// from constant text and ShellQuote (common/process.h), never from outside input.
[[nodiscard]] ExecResult RunCmdlineOutSilent(std::string_view line,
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
