// Process: one child program started with an argument list (never through a shell
// unless the caller names one), its standard streams captured or inherited, waited for
// with a deadline or a Context, and signalled only while it has not been reaped.
//
// A child starts with default signal dispositions, an empty signal mask, no open
// descriptors beyond 0, 1 and 2, standard input from /dev/null unless the caller gives
// data for it, and (by default) a process group of its own. (glibc's posix_spawn leaves
// its two internal signals, 32 and 33, ignored; a program that uses them sets its own.)
//
//   Process::Options opts{.argv = {"ov-ver", "--json"}};
//   auto p = Process::Start(opts);             // PATH lookup: the name holds no "/"
//   if (!p) return Fail(p.error());            // exec: "ov-ver": executable file not found in $PATH
//   Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 10s});
//   if (auto st = e.Err(); !st) return Fail(Wrap(st.error(), "ov-ver: {}, log: {}", st.error(), p->out()));
//
// Wait reads the output while the program runs, so a program that prints a lot never
// blocks on a full pipe. Once the program has ended, Wait keeps reading only for the
// output grace: a background child that inherited the pipe cannot hold the caller.
//
// A program whose output is read as it comes (a follower of a log) takes its standard
// output as a pipe of its own, and can be made to end with the thread that started it,
// however this process ends:
//
//   auto p = Process::Start({.argv = {"journalctl", "-f"}, .output = Process::Output::kOutStream,
//                            .end_with_parent = true});
//   UniqueFd out = p->TakeOut();               // read by the caller, line by line
//   ... (void)p->SignalGroup(SIGKILL); p->Wait();
//
// Thread safety: Signal and SignalGroup may be called from any thread, also while
// another thread is inside Wait; everything else belongs to one thread at a time.
// Starting processes from several threads at once is safe.
//
// See also: the daemon's runners of outside tools are orvel-edge/internal/cmdutils; its
// process set-up (directories, TempRoot) is orvel-edge/pkg/edgef/process.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace orvel {

// The program named without a "/" is not in any directory of PATH.
inline const Error ErrExecNotFound = Error::New("executable file not found in $PATH");
// Start could not make a pipe for the child's standard streams.
inline const Error ErrPipe = Error::New("pipe");
// Signal or SignalGroup after the process was reaped.
inline const Error ErrProcessDone = Error::New("os: process already finished");

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Output {
    kCombined,  // standard output and error into one pipe, in the order written: out()
    kSeparate,  // two pipes: out() and err()
    kInherit,   // the caller's own standard output and error
    kDiscard,   // /dev/null
    // Standard output into a pipe that the caller reads itself (TakeOut), standard error
    // to /dev/null; Wait reads nothing.
    kOutStream,
  };

  struct Options {
    std::vector<std::string> argv{};  // argv[0] is the program; never empty
    // Written to the child's standard input, which is then closed; nullopt: /dev/null.
    std::optional<std::string> stdin_data{};
    Output output = Output::kCombined;
    bool new_process_group = true;
    std::string dir{};                              // working directory; empty: the caller's
    std::optional<std::vector<std::string>> env{};  // "K=V" entries; nullopt: the caller's
    // The child gets SIGKILL once the thread that starts it ends, and so at the latest
    // when this process ends, however it ends (a crash, SIGKILL): the kernel's parent-death
    // signal, set in the child before exec and kept through the exec of any program that
    // is not set-user-ID or set-group-ID. It is the child's alone: what the child starts
    // in turn does not inherit it. Only for a child of a thread that outlives it.
    bool end_with_parent = false;
  };

  enum class KillTarget { kProcess, kGroup };

  struct WaitOptions {
    // When it passes while the program runs, `on_deadline` gets SIGKILL.
    std::optional<Clock::time_point> deadline{};
    KillTarget on_deadline = KillTarget::kProcess;
    // When it ends while the program runs, `on_context_end` gets SIGKILL.
    Context context{};
    KillTarget on_context_end = KillTarget::kGroup;
    // How long to go on reading output after the program ended.
    Clock::duration output_grace = std::chrono::seconds(2);
  };

  struct Exit {
    int exit_code = -1;  // the code when the program exited by itself, else -1
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool core_dumped = false;
    bool deadline_passed = false;  // Wait killed it at the deadline
    bool context_ended = false;    // Wait killed it because the context ended
    bool output_complete = true;   // false when the grace ended before end of output

    // "exit status 3", "signal: killed"; success for exit code 0.
    [[nodiscard]] Status Err() const;
  };

  // Starts the program. Errors read "exec: \"name\": executable file not found in $PATH"
  // (wrapping ErrExecNotFound) or "fork/exec /path: permission denied".
  [[nodiscard]] static Result<Process> Start(const Options& opts);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A process never waited for is killed (SIGKILL, the process itself) and reaped.
  ~Process();

  pid_t pid() const;

  // Sends `sig` to the process itself / to its process group. ErrProcessDone once it
  // was reaped; a group is signalled only while its leader is not reaped.
  [[nodiscard]] Status Signal(int sig) const;
  [[nodiscard]] Status SignalGroup(int sig) const;

  // Feeds standard input, reads the output, reaps the program and returns how it
  // ended. Returns at once with the same Exit when called again.
  Exit Wait(const WaitOptions& opts);
  Exit Wait();  // no deadline, no context, the default grace

  // The read end of standard output for Output::kOutStream (blocking, close-on-exec),
  // handed over once; an invalid descriptor after that and for the other outputs.
  UniqueFd TakeOut();

  // What was read so far: the combined output or standard output, and standard error.
  const std::string& out() const;
  const std::string& err() const;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// `s` as one word for a POSIX shell, in single quotes: "it's" -> 'it'\''s'. For the
// rare fixed shell lines; everything else passes argument lists. A NUL byte cannot be
// carried by any command line; starting one that holds it fails.
std::string ShellQuote(std::string_view s);

}  // namespace orvel
