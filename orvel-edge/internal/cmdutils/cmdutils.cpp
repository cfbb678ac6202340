#include "orvel-edge/internal/cmdutils/cmdutils.h"

#include "common/process.h"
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

admission::Turnstile& Tools() {
  static admission::Turnstile tools(kToolsAtOnce);
  return tools;
}

admission::SharedCalls<ExecResult>& SharedRuns() {
  static admission::SharedCalls<ExecResult> runs;
  return runs;
}

}  // namespace

std::chrono::seconds EffectiveTimeout(int seconds) {
  return seconds > 0 ? std::chrono::seconds(seconds) : kDefaultTimeout;
}

ExecResult ExecWithTimeout(int seconds, const std::vector<std::string>& cmd, std::chrono::milliseconds output_grace) {
  // The time in line does not count against the tool's own limit.
  auto place = Tools().Enter(admission::Turnstile::Clock::now() + EffectiveTimeout(seconds));
  if (!place) {
    kLog.Warn("{} did not run: {}", cmd.front(), ErrToolsBusy);
    return StartFailed(ErrToolsBusy);
  }
  const auto deadline = Process::Clock::now() + EffectiveTimeout(seconds);
  auto p = Process::Start({.argv = cmd});
  if (!p) return StartFailed(p.error());
  // At the limit only the program itself is killed; what it started stays.
  Process::Exit e = p->Wait(
      {.deadline = deadline, .on_deadline = Process::KillTarget::kProcess, .output_grace = output_grace});
  return FromExit(cmd, *p, e);
}

std::optional<admission::Turnstile::Pass> EnterToolsLine(std::chrono::seconds wait) {
  return Tools().Enter(admission::Turnstile::Clock::now() + wait);
}

ExecResult ExecSharedWithTimeout(int seconds, const std::vector<std::string>& cmd) {
  std::string key = std::to_string(EffectiveTimeout(seconds).count());
  for (const std::string& arg : cmd) key.append(1, '\0').append(arg);
  return SharedRuns().Do(key, [&] { return ExecWithTimeout(seconds, cmd); });
}

void ForgetSharedRuns() { SharedRuns().Forget(); }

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

ExecResult RunCmdlineOutSilent(std::string_view line, std::chrono::milliseconds output_grace) {
  auto p = Process::Start({.argv = {"sh", "-c", std::string(line)}, .output = Process::Output::kSeparate});
  if (!p) return StartFailed(p.error());
  Process::Exit e = p->Wait({.output_grace = output_grace});
  ExecResult r{.output = p->out() + "\n" + p->err(), .exit_status = 0, .error = std::nullopt};
  if (auto st = e.Err(); !st) {
    r.exit_status = e.exit_code > 0 ? e.exit_code : -1;
    r.error = st.error();
  }
  return r;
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
