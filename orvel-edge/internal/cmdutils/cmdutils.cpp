#include "orvel-edge/internal/cmdutils/cmdutils.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "common/mutex.h"
#include "common/process.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::cmdutils {

namespace {

const edgef::Logger kLog("cmd");

// The result of a run that started, from how it ended.
ExecResult FromExit(const std::vector<std::string>& cmd, const Process& p, const Process::Exit& e) {
  ExecResult r{.output = p.out(), .exit_status = 0, .error = std::nullopt};
  if (auto st = e.Err(); !st) {
    r.exit_status = e.exit_code > 0 ? e.exit_code : -1;
    r.error = st.error();
    // Only the program's name: arguments may carry secrets.
    kLog.Debug("{} failed: {}", cmd.front(), st.error());
  }
  if (!e.output_complete) kLog.Debug("{} ended but left its output open; stopped reading", cmd.front());
  return r;
}

ExecResult StartFailed(const Error& err) { return ExecResult{.output = "", .exit_status = -1, .error = err}; }

thread_local std::optional<ToolClientScope::State> tls_tool_scope;  // the innermost ToolClientScope's

// SystemToolLimit()'s: kSystemToolLimit unless a test set its own.
Mutex system_tool_limit_mu;
ScopedSystemToolLimit::Limit system_tool_limit ORVEL_GUARDED_BY(system_tool_limit_mu){.limit = kSystemToolLimit,
                                                                                      .tool = ""};

// A run killed at its limit says so: a tool that hangs is a fault of the device worth a
// line, and only the program's name is told (arguments may carry secrets).
void NoteKilledAtLimit(const std::string& program, const Process::Exit& e, std::chrono::nanoseconds limit) {
  if (e.deadline_passed) kLog.Warn("{} killed after its limit of {}", program, DurationText(limit));
}

// "sh" "-c" `line`, its output as RunCmdlineOutSilent gives it; the whole group is killed
// once `deadline` passes.
ExecResult RunShellLine(std::string_view line, std::optional<Process::Clock::time_point> deadline,
                        std::chrono::milliseconds output_grace) {
  auto p = Process::Start({.argv = {"sh", "-c", std::string(line)}, .output = Process::Output::kSeparate});
  if (!p) return StartFailed(p.error());
  Process::Exit e =
      p->Wait({.deadline = deadline, .on_deadline = Process::KillTarget::kGroup, .output_grace = output_grace});
  ExecResult r{.output = p->out() + "\n" + p->err(), .exit_status = 0, .error = std::nullopt};
  if (auto st = e.Err(); !st) {
    r.exit_status = e.exit_code > 0 ? e.exit_code : -1;
    r.error = st.error();
  }
  return r;
}

admission::FairTurnstile& Tools() {
  static admission::FairTurnstile tools({.slots = kToolsAtOnce,
                                         .max_waiting = kToolsWaiting,
                                         .share = kToolsOfOneClient,
                                         .share_waiting = kToolsWaitingOfOneClient,
                                         .reserved = kToolsKeptForPrivileged,
                                         .reserved_waiting = kToolsWaitingKeptForPrivileged,
                                         .reserved_change = kToolsKeptForChanges,
                                         .reserved_change_waiting = kToolsWaitingKeptForChanges});
  return tools;
}

std::optional<admission::FairTurnstile::Pass> EnterAs(const ToolClient& who, std::chrono::seconds wait) {
  using Turnstile = admission::FairTurnstile;
  return Tools().Enter(who.key, Turnstile::Clock::now() + wait, who.stop,
                       who.unbounded ? Turnstile::Line::kUnbounded : Turnstile::Line::kBounded, who.rank);
}

// Runs `cmd` for at most EffectiveTimeout(seconds), with the place its caller holds.
ExecResult RunWithTimeout(int seconds, const std::vector<std::string>& cmd, std::chrono::milliseconds output_grace) {
  const auto deadline = Process::Clock::now() + EffectiveTimeout(seconds);
  auto p = Process::Start({.argv = cmd});
  if (!p) return StartFailed(p.error());
  // At the limit the program and all it started are killed: nothing of a hung tool runs on.
  Process::Exit e =
      p->Wait({.deadline = deadline, .on_deadline = Process::KillTarget::kGroup, .output_grace = output_grace});
  NoteKilledAtLimit(cmd.front(), e, EffectiveTimeout(seconds));
  return FromExit(cmd, *p, e);
}

// The runs behind ExecSharedWithTimeout and ShareRead: those in progress, and the results
// of those that ended less than kSharedResultAge ago, by key. A run counts as in progress
// once it holds its place, so a caller waits only for a run that is under way, never
// behind another client's turn in line.
class SharedReads {
 public:
  ExecResult Do(const std::string& key, std::string_view what, std::chrono::seconds limit,
                const std::function<ExecResult()>& run) ORVEL_EXCLUDES(mu_) {
    if (auto shared = Find(key)) return Await(*shared);
    auto place = TakeToolPlace(what, limit);
    if (!place) return StartFailed(ErrToolsBusy);
    auto mine = std::make_shared<Run>();
    uint64_t generation = 0;
    {
      UniqueMutexLock lock(mu_);
      // Another caller got its place first, while this one waited for its own.
      if (auto shared = FindLocked(key)) {
        lock.Unlock();  // not held across the place's release
        place.reset();
        return Await(*shared);
      }
      running_.emplace(key, mine);
      generation = generation_;
    }
    std::optional<ExecResult> result;
    std::exception_ptr error;
    try {
      result = run();
    } catch (...) {
      error = std::current_exception();
    }
    place.reset();
    {
      MutexLock lock(mu_);
      if (auto it = running_.find(key); it != running_.end() && it->second == mine) running_.erase(it);
      mine->done = true;
      mine->error = error;
      if (result) {
        mine->result = *result;
        // A run that began before a Forget() may have seen the state from before it.
        if (generation == generation_) Keep(key, *result);
      }
    }
    ended_.NotifyAll();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  void Forget() ORVEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    running_.clear();
    kept_.clear();
    ++generation_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Run {
    bool done = false;  // the rest is set once done
    ExecResult result{};
    std::exception_ptr error{};
  };
  struct Kept {
    ExecResult result;
    Clock::time_point ended;
  };
  // What a caller of `key` shares: a kept result, or a run in progress.
  using Found = std::variant<ExecResult, std::shared_ptr<Run>>;

  std::optional<Found> Find(const std::string& key) ORVEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return FindLocked(key);
  }
  std::optional<Found> FindLocked(const std::string& key) ORVEL_REQUIRES(mu_) {
    if (auto it = kept_.find(key); it != kept_.end() && Clock::now() - it->second.ended < kSharedResultAge) {
      return Found(it->second.result);
    }
    if (auto it = running_.find(key); it != running_.end()) return Found(it->second);
    return std::nullopt;
  }
  ExecResult Await(const Found& found) ORVEL_EXCLUDES(mu_) {
    if (const auto* kept = std::get_if<ExecResult>(&found)) return *kept;
    const std::shared_ptr<Run>& run = std::get<std::shared_ptr<Run>>(found);
    MutexLock lock(mu_);
    while (!run->done) ended_.Wait(mu_);
    if (run->error) std::rethrow_exception(run->error);
    return run->result;
  }
  // Keeps `result` of `key`, and forgets those past their age: what is kept is what ran
  // in the last kSharedResultAge.
  void Keep(const std::string& key, const ExecResult& result) ORVEL_REQUIRES(mu_) {
    const auto now = Clock::now();
    std::erase_if(kept_, [&](const auto& kv) { return now - kv.second.ended >= kSharedResultAge; });
    kept_.insert_or_assign(key, Kept{.result = result, .ended = now});
  }

  Mutex mu_;
  CondVar ended_;  // a run ended
  std::map<std::string, std::shared_ptr<Run>> running_ ORVEL_GUARDED_BY(mu_);
  std::map<std::string, Kept> kept_ ORVEL_GUARDED_BY(mu_);
  uint64_t generation_ ORVEL_GUARDED_BY(mu_) = 0;  // counts Forget()
};

SharedReads& Reads() {
  static SharedReads reads;
  return reads;
}

}  // namespace

ToolClientScope::ToolClientScope(ToolClient client) : previous_(std::move(tls_tool_scope)) {
  tls_tool_scope = State{.tell = nullptr, .told = std::move(client)};
}

ToolClientScope::ToolClientScope(std::function<ToolClient()> tell) : previous_(std::move(tls_tool_scope)) {
  tls_tool_scope = State{.tell = std::move(tell), .told = std::nullopt};
}

ToolClientScope::~ToolClientScope() { tls_tool_scope = std::move(previous_); }

ToolClient CurrentToolClient() {
  if (!tls_tool_scope) return kDaemonClient;
  if (!tls_tool_scope->told) tls_tool_scope->told = tls_tool_scope->tell();
  return *tls_tool_scope->told;
}

const admission::FairTurnstile& ToolPlaces() { return Tools(); }

std::chrono::milliseconds SystemToolLimit(std::string_view tool) {
  MutexLock lock(system_tool_limit_mu);
  if (system_tool_limit.tool.empty() || system_tool_limit.tool == tool) return system_tool_limit.limit;
  return kSystemToolLimit;
}

ScopedSystemToolLimit::ScopedSystemToolLimit(std::chrono::milliseconds limit, std::string tool) {
  MutexLock lock(system_tool_limit_mu);
  previous_ = std::exchange(system_tool_limit, Limit{.limit = limit, .tool = std::move(tool)});
}

ScopedSystemToolLimit::~ScopedSystemToolLimit() {
  MutexLock lock(system_tool_limit_mu);
  system_tool_limit = std::move(previous_);
}

std::chrono::seconds EffectiveTimeout(int seconds) {
  return seconds > 0 ? std::chrono::seconds(seconds) : kDefaultTimeout;
}

ExecResult ExecWithTimeout(int seconds, const std::vector<std::string>& cmd, std::chrono::milliseconds output_grace) {
  // The time in line does not count against the tool's own limit.
  auto place = TakeToolPlace(cmd.front(), EffectiveTimeout(seconds));
  if (!place) return StartFailed(ErrToolsBusy);
  return RunWithTimeout(seconds, cmd, output_grace);
}

std::optional<admission::FairTurnstile::Pass> TakeToolPlace(std::string_view what, std::chrono::seconds wait) {
  auto place = EnterAs(CurrentToolClient(), wait);
  if (place) return place;
  static admission::TurnedAway refused(std::chrono::seconds(10));
  if (auto n = refused.Note()) {
    kLog.Warn("{} did not run: {} ({} refused since the last such line)", what, ErrToolsBusy, *n);
  }
  if (tls_tool_scope) throw ToolsBusy();
  return std::nullopt;
}

std::optional<admission::FairTurnstile::Pass> EnterToolsLine(std::chrono::seconds wait) {
  return EnterAs(CurrentToolClient(), wait);
}

ExecResult ExecSharedWithTimeout(int seconds, const std::vector<std::string>& cmd) {
  std::string key = "exec";
  key.append(1, '\0').append(std::to_string(EffectiveTimeout(seconds).count()));
  for (const std::string& arg : cmd) key.append(1, '\0').append(arg);
  return Reads().Do(key, cmd.front(), EffectiveTimeout(seconds),
                    [&] { return RunWithTimeout(seconds, cmd, kOutputGrace); });
}

ExecResult ShareRead(const std::string& key, std::chrono::seconds limit, const std::function<ExecResult()>& run) {
  return Reads().Do("read" + std::string(1, '\0') + key, key, limit, run);
}

void ForgetSharedRuns() { Reads().Forget(); }

ExecResult ExecWithContext(const Context& ctx, const std::vector<std::string>& cmd,
                           std::chrono::milliseconds output_grace) {
  return ExecWithContextIn(ctx, "", cmd, output_grace);
}

ExecResult ExecWithContextIn(const Context& ctx, const std::string& dir, const std::vector<std::string>& cmd,
                             std::chrono::milliseconds output_grace) {
  // Work whose context already ended (a task terminated while pending) fails at once.
  if (auto err = ctx.Err()) return StartFailed(*err);
  auto p = Process::Start({.argv = cmd, .dir = dir});
  if (!p) return StartFailed(p.error());
  Process::Exit e =
      p->Wait({.context = ctx, .on_context_end = Process::KillTarget::kGroup, .output_grace = output_grace});
  if (e.context_ended) {
    return ExecResult{.output = p->out(), .exit_status = -1, .error = ctx.Err().value_or(ErrContextCanceled)};
  }
  return FromExit(cmd, *p, e);
}

SplitResult ExecSplitWithContext(const Context& ctx, const std::vector<std::string>& cmd,
                                 std::chrono::milliseconds output_grace) {
  if (auto err = ctx.Err()) return SplitResult{.exit_status = -1, .error = *err};
  auto p = Process::Start({.argv = cmd, .output = Process::Output::kSeparate});
  if (!p) return SplitResult{.exit_status = -1, .error = p.error()};
  Process::Exit e =
      p->Wait({.context = ctx, .on_context_end = Process::KillTarget::kGroup, .output_grace = output_grace});
  SplitResult r{.out = p->out(), .err = p->err(), .exit_status = 0, .error = std::nullopt};
  if (e.context_ended) {
    r.exit_status = -1;
    r.error = ctx.Err().value_or(ErrContextCanceled);
  } else if (auto st = e.Err(); !st) {
    r.exit_status = e.exit_code > 0 ? e.exit_code : -1;
    r.error = st.error();
    kLog.Debug("{} failed: {}", cmd.front(), st.error());
  }
  return r;
}

SplitResult ExecOptionsWithTimeout(const Process::Options& opts, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds output_grace) {
  const auto deadline = Process::Clock::now() + limit;
  Process::Options own_group = opts;
  own_group.new_process_group = true;
  auto p = Process::Start(own_group);
  if (!p) return SplitResult{.exit_status = -1, .error = p.error()};
  // At the limit the program and all it started are killed, as ExecWithTimeout does.
  Process::Exit e =
      p->Wait({.deadline = deadline, .on_deadline = Process::KillTarget::kGroup, .output_grace = output_grace});
  NoteKilledAtLimit(opts.argv.front(), e, limit);
  SplitResult r{.out = p->out(), .err = p->err(), .exit_status = 0, .error = std::nullopt};
  if (auto st = e.Err(); !st) {
    r.exit_status = e.exit_code > 0 ? e.exit_code : -1;
    r.error = st.error();
    kLog.Debug("{} failed: {}", opts.argv.front(), st.error());
  }
  return r;
}

ExecResult RunCmdlineOutSilent(std::string_view line, std::chrono::milliseconds output_grace) {
  return RunShellLine(line, std::nullopt, output_grace);
}

ExecResult RunCmdlineOutSilentWithTimeout(std::chrono::milliseconds limit, std::string_view line,
                                          std::chrono::milliseconds output_grace) {
  return RunShellLine(line, Process::Clock::now() + limit, output_grace);
}

Status ReadJson(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(ValueReadError(JsonTypeName(v), ValueKind::kText));
  out = v.get<std::string>();
  return {};
}

Status ReadJson(const nlohmann::json& v, nlohmann::json& out) {
  out = v;
  return {};
}

}  // namespace orvel::edge::cmdutils
