/*
 * Checks the step runner through two records: the names that steps append to `ran` as they
 * execute, and the lines that the fake logger collects. Comparing both shows which steps ran, in
 * what order, and how each outcome was reported, while `Result` shows which error survived.
 */
#include "common/job.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvel {
namespace {

// Records the lines the runner writes, with their level.
struct RecordingLog {
  // Mutable because `Run` takes the logger by const reference, so Info and Error must be const and
  // still append.
  mutable std::vector<std::string> lines;
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    lines.push_back("I " + fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    lines.push_back("E " + fmt::format(f, std::forward<Args>(args)...));
  }
};

// The step holds `ran` by reference, so the vector must outlive the job; the name and error text
// are copied. It records itself before failing, so a failed step still counts as run.
Job Step(const std::string& name, std::vector<std::string>& ran, std::optional<std::string> fail = std::nullopt) {
  return Job{.Name = name, .Func = [&ran, name, fail]() -> Status {
               ran.push_back(name);
               if (fail) return Fail(Error::New(*fail));
               return {};
             }};
}

TEST(JobsTest, ExitIfFailStopsAtTheFirstFailure) {
  std::vector<std::string> ran;
  // Kept outside the step so that `Is` can later compare the stored error with this very one, not
  // just its text.
  const Error first = Error::New("first");
  Jobs jobs{.Jobs = {Step("a", ran),
                     Job{.Name = "b",
                         .Func =
                             [&] {
                               ran.push_back("b");
                               return Status(Fail(first));
                             }},
                     Step("c", ran)}};
  RecordingLog log;
  jobs.Run(log, true);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(jobs.Result);
  EXPECT_TRUE(jobs.Result->Is(first));  // the step's own error, identity kept
  // The total stays 3 although the run ends at the second step.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I tasks[1/3] name:a, result:success",
                                                 "E tasks[2/3] name:b, result:failed, error:first"}));
}

TEST(JobsTest, WithoutExitEveryStepRunsAndTheLastErrorStays) {
  std::vector<std::string> ran;
  Jobs jobs{.Jobs = {Step("a", ran, "one"), Step("b", ran, "two"), Step("c", ran)}};
  RecordingLog log;
  jobs.Run(log, false);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(jobs.Result);
  EXPECT_EQ(jobs.Result->message(), "two");  // the later success does not clear it
  EXPECT_EQ(log.lines.back(), "I tasks[3/3] name:c, result:success");
}

TEST(JobsTest, ConditionSkipsAndNameFramesTheRun) {
  std::vector<std::string> ran;
  bool off = false;
  bool on = true;
  Job skipped = Step("skipped", ran);
  // Condition is a bare pointer, so `off` and `on` must live until Run has read them.
  skipped.Condition = &off;
  Job taken = Step("taken", ran);
  taken.Condition = &on;
  // Starts with an old error to show that a run resets it even when no step fails.
  Jobs jobs{.Name = "start", .Jobs = {skipped, taken}, .Result = Error::New("stale")};
  RecordingLog log;
  jobs.Run(log, true);
  EXPECT_EQ(ran, (std::vector<std::string>{"taken"}));
  EXPECT_FALSE(jobs.Result);  // cleared by the new run
  // A skipped step keeps its number, so the next one is 2/2.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I Job:start doing", "I tasks[1/2] name:skipped skip",
                                                 "I tasks[2/2] name:taken, result:success", "I Job:start done"}));
}

}  // namespace
}  // namespace orvel
