// The system tools the time back-end runs, each found through PATH, started directly,
// never through a shell. Each first takes its place among the platform tools as the
// calling thread's client (cmdutils::TakeToolPlace): in a request a refusal throws
// cmdutils::ToolsBusy (answered 503), elsewhere the run fails with
// cmdutils::ErrToolsBusy. They are short and local, yet one that hangs would hold its
// place for ever: each is killed at the system tools' limit (cmdutils::SystemToolLimit,
// 30 s) and fails as a failing tool does ("signal: killed").
//
//   if (auto st = RunDate("2024-03-05T09:07:00Z"); !st) ...   // "date" "-s" <time>
//   bool on = RunSystemctl("is-active").ok();
//
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::edge::osi::time {

inline constexpr std::string_view kTimesyncUnit = "chrony";

// How a tool ended: its captured output and, when it did not start or did not exit with
// status 0, the error ("exit status 1", "exec: \"chronyc\": executable file not found in
// $PATH").
struct ToolRun {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

// "date" "-s" <time>, output discarded.
[[nodiscard]] ToolRun RunDate(const std::string& time);
// "timedatectl" "set-timezone" "--" <zone> with "SYSTEMD_LOG_COLOR=0" added to the
// environment; standard output and error together. timedatectl takes options anywhere
// on its command line: "--" keeps a zone from ever reading as one.
[[nodiscard]] ToolRun RunTimedatectlSetTimezone(const std::string& zone);
// "systemctl" <verb> "chrony"; standard output and error together.
[[nodiscard]] ToolRun RunSystemctl(std::string_view verb);
// "chronyc" "-c" "tracking"; standard output only.
[[nodiscard]] ToolRun RunChronycTracking();

}  // namespace orvel::edge::osi::time
