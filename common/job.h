// Jobs: the step runner of the SDK (enrolment, registration, the node service's start and
// stop) and of tunvex's device mode. It runs named steps in order, logs each outcome
// through the logger it is given, and leaves the error of the last failed step in
// `Result`; `Run` itself reports nothing.
//
//   bool have_files = ...;
//   Jobs jobs{.Jobs = {{.Name = "setup enroll input", .Func = [&] { return SetupInput(); }},
//                      {.Name = "copy files", .Func = CopyFiles, .Condition = &have_files}}};
//   jobs.Run(log, /*exitIfFail=*/true);   // tasks[1/2] name:setup enroll input, result:success
//   if (jobs.Result) return Fail(*jobs.Result);
//
// The logger is any type with Info and Error taking a {fmt} format and its arguments (the
// SDK's logging::Logger, tunvex's log). Header-only, so that every deliverable can use it
// without linking another's code.
//
// Thread safety: a Jobs record belongs to one thread while it runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvel {

struct Job {
  std::string Name{};
  std::function<Status()> Func{};
  // When set and false, the step is skipped. Read when the step's turn comes.
  const bool* Condition = nullptr;
};

struct Jobs {
  std::string Name{};  // "" (every caller): no "Job:%s doing" and "Job:%s done" lines
  std::vector<Job> Jobs{};
  std::optional<Error> Result{};  // the error of the last step that failed

  // Runs the steps in order. With `exitIfFail` the first failure ends the run; without
  // it every step runs and `Result` keeps the last error met (a later success does not
  // clear it).
  template <class Logger>
  void Run(const Logger& log, bool exitIfFail) {
    if (!Name.empty()) log.Info("Job:{} doing", Name);
    Result.reset();
    const size_t n = Jobs.size();
    for (size_t i = 0; i < n; ++i) {
      const Job& job = Jobs[i];
      if (job.Condition != nullptr && !*job.Condition) {
        log.Info("tasks[{}/{}] name:{} skip", i + 1, n, job.Name);
        continue;
      }
      Status st = job.Func ? job.Func() : Status{};
      if (st) {
        log.Info("tasks[{}/{}] name:{}, result:success", i + 1, n, job.Name);
        continue;
      }
      Result = st.error();
      log.Error("tasks[{}/{}] name:{}, result:failed, error:{}", i + 1, n, job.Name, st.error().message());
      if (exitIfFail) break;
    }
    if (!Name.empty()) log.Info("Job:{} done", Name);
  }
};

}  // namespace orvel
