/*
 * Starts small real programs such as cat, sh and sleep, and checks what the caller sees of them:
 * captured output, exit status or signal, and the exact text of start errors. The usual path is
 * Start, then Wait, then a look at out(), err() and the returned Exit. Two tests run their checks
 * once with posix_spawn and once with fork by flipping end_with_parent. Some tests change PATH,
 * signal dispositions or the signal mask of the test process itself and put them back at the end,
 * since later tests share that state.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::string& body, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the body is flushed and
    // the file closed before its mode is set. The separate chmod gives the exact mode, whatever
    // the umask is.
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Must stay above dir_: members are initialized in declaration order, and dir_ reads the path
  // from this one.
  testutil::ScratchDir scratch_{"process_test"};
  std::string dir_ = scratch_.path();
};

// Standard input is fed while the output is read, so neither side can fill its pipe
// and stall the other.
TEST_F(ProcessTest, FeedsInputAndReadsLargeOutputWithoutStalling) {
  // 3 MiB is far more than a pipe holds. Drain takes at most 16 * 16384 = 262144 bytes per call,
  // so Wait needs at least 12 rounds of its loop to collect it.
  std::string big(3 << 20, 'z');
  auto p = Process::Start({.argv = {"cat"}, .stdin_data = big});
  ASSERT_TRUE(p) << p.error().message();
  Process::Exit e = p->Wait();
  // A Status is true on success, so this expects exit code 0.
  EXPECT_TRUE(e.Err());
  EXPECT_EQ(p->out().size(), big.size());
  EXPECT_EQ(p->out(), big);

  // The cat in this script ends only at end of input, so the script gets past it only because
  // FeedStdin closes the pipe after the last byte.
  auto sep = Process::Start({.argv = {"sh", "-c", "cat; echo warn >&2; exit 4"},
                             .stdin_data = "in",
                             .output = Process::Output::kSeparate});
  ASSERT_TRUE(sep);
  e = sep->Wait();
  EXPECT_EQ(sep->out(), "in");
  EXPECT_EQ(sep->err(), "warn\n");
  EXPECT_EQ(e.exit_code, 4);
  EXPECT_EQ(e.Err().error().message(), "exit status 4");
}

// A child that never reads its input must not kill the caller with SIGPIPE.
TEST_F(ProcessTest, InputToChildThatDoesNotReadIsDropped) {
  // 1 MiB does not fit into the pipe, so part of the input is still unwritten when the child
  // exits. That must not change the reported exit code.
  auto p = Process::Start({.argv = {"true"}, .stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().exit_code, 0);
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectory) {
  // The given list replaces the whole environment, PATH included; sh is still found because
  // LookPath searches the PATH of the calling process.
  auto p = Process::Start({.argv = {"sh", "-c", "echo \"$A\"; pwd"}, .dir = dir_, .env = std::vector<std::string>{"A=1"}});
  ASSERT_TRUE(p);
  p->Wait();
  // The scratch path may lead through a symbolic link, while the shell, given no PWD, prints the
  // resolved directory.
  EXPECT_EQ(p->out(), "1\n" + std::filesystem::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, StartErrors) {
  // Neither file is executable, but they fail at different stages: this one is passed with a
  // slash, so LookPath returns it unchecked and the exec fails, while the next is named bare and
  // rejected during the PATH search.
  std::string plain = WriteFile("plain", "#!/bin/sh\n", 0644);
  WriteFile("tool", "#!/bin/sh\n", 0644);
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);

  // The case with a NUL gives the length 3 explicitly, because a plain literal would end at the
  // NUL and pass just "a".
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{"orvel-no-such-tool"}, "exec: \"orvel-no-such-tool\": executable file not found in $PATH"},
      // Not executable: skipped by the search.
      {{"tool"}, "exec: \"tool\": executable file not found in $PATH"},
      {{"/nonexistent/tool"}, "fork/exec /nonexistent/tool: no such file or directory"},
      {{plain}, "fork/exec " + plain + ": permission denied"},
      {{}, "exec: no command"},
      {{"/bin/echo", std::string("a\0b", 3)}, "fork/exec /bin/echo: invalid argument"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start({.argv = c.argv});
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
  }
  // The message alone does not show the wrapping; callers tell this error apart by its identity.
  EXPECT_TRUE(Process::Start({.argv = {"orvel-no-such-tool"}}).error().Is(ErrExecNotFound));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(ProcessTest, SignalsOnlyWhileNotReaped) {
  auto p = Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(p);
  // Signal may run while the main thread is inside Wait. The delay only makes that overlap likely;
  // the result does not depend on it, as the child sleeps for 30 seconds.
  std::jthread killer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(p->Signal(SIGTERM));
  });
  Process::Exit e = p->Wait();
  killer.join();
  EXPECT_EQ(e.exit_code, -1);
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_EQ(e.Err().error().message(), "signal: terminated");
  EXPECT_TRUE(p->Signal(SIGKILL).error().Is(ErrProcessDone));
  EXPECT_TRUE(p->SignalGroup(SIGKILL).error().Is(ErrProcessDone));
}

TEST_F(ProcessTest, DestructorKillsAndReapsAnUnwaitedChild) {
  // Copied out because the Process is gone after the inner block, whose end waits until the child
  // is reaped.
  pid_t pid;
  {
    auto p = Process::Start({.argv = {"sleep", "30"}});
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  // Reaped by us, so not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The child a fork starts (to set its parent-death signal) finds the same world as the
// one posix_spawn starts: its streams, environment, directory, own group, default
// dispositions, empty mask, no stray descriptors, and the same start errors.
TEST_F(ProcessTest, BothWaysOfStartingGiveTheChildTheSameWorld) {
  std::string plain = WriteFile("plain", "#!/bin/sh\n", 0644);
  // The caller's own: ignored and blocked signals, and a descriptor without close-on-exec.
  struct sigaction ign {};
  // Ignored signals and the signal mask both survive an exec, so the child shows zeros below only
  // if each way of starting resets them.
  ign.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old_usr1), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);
  const int stray = ::open("/dev/null", O_RDONLY);
  // A stray descriptor of 0, 1 or 2 would be replaced by the child's own streams and prove
  // nothing.
  ASSERT_GE(stray, 3);

  for (bool end_with_parent : {false, true}) {
    SCOPED_TRACE(end_with_parent ? "fork" : "posix_spawn");
    // The script prints ten lines in a fixed order: the input, $A, the directory, the blocked and
    // ignored masks, the process group (field 5 of stat), the shell's pid, and its descriptors 0,
    // 1 and 2.
    auto p = Process::Start({.argv = {"sh", "-c",
                                      "cat; echo \"$A\"; pwd; echo warn >&2; "
                                      // Read by the shell itself: while it runs a
                                      // command, the shell blocks signals of its own.
                                      "while IFS= read -r l; do case $l in SigBlk:*|SigIgn:*) "
                                      "echo \"${l#*:\t}\";; esac; done </proc/$$/status; "
                                      "cut -d' ' -f5 /proc/$$/stat; echo $$; ls /proc/$$/fd; exit 4"},
                             .stdin_data = "in\n",
                             .output = Process::Output::kSeparate,
                             .dir = dir_,
                             .env = std::vector<std::string>{"A=1"},
                             .end_with_parent = end_with_parent});
    ASSERT_TRUE(p) << p.error().message();
    Process::Exit e = p->Wait();
    EXPECT_EQ(e.exit_code, 4);
    const std::string pid = std::to_string(p->pid());
    std::vector<std::string> lines;
    // Each test of the condition appends an empty string and reads into it, so the read that fails
    // at the end leaves one surplus entry, removed below.
    for (std::istringstream in(p->out()); lines.emplace_back(), std::getline(in, lines.back());) {
    }
    lines.pop_back();
    ASSERT_EQ(lines.size(), 10u) << p->out();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"in", "1", std::filesystem::canonical(dir_).string()}));
    // The masks are hexadecimal with signal n at bit n - 1; bits 31 and 32, for signals 32 and 33,
    // make the 0x180000000 excluded in the next check.
    EXPECT_EQ(std::stoull(lines[3], nullptr, 16), 0u) << "blocked: " << lines[3];
    // glibc's posix_spawn leaves its own two signals, 32 and 33, ignored.
    EXPECT_EQ(std::stoull(lines[4], nullptr, 16) & ~0x180000000ull, 0u) << "ignored: " << lines[4];
    // The group id equals the pid, so the child leads its own group; the list ending at 2 shows
    // that the stray descriptor was closed.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{pid, pid, "0", "1", "2"}));
    EXPECT_EQ(p->err(), "warn\n");

    for (const auto& [argv, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"/nonexistent/tool"}, "fork/exec /nonexistent/tool: no such file or directory"},
             {{plain}, "fork/exec " + plain + ": permission denied"},
             {{"orvel-no-such-tool"}, "exec: \"orvel-no-such-tool\": executable file not found in $PATH"},
         }) {
      auto bad = Process::Start({.argv = argv, .end_with_parent = end_with_parent});
      ASSERT_FALSE(bad) << message;
      EXPECT_EQ(bad.error().message(), message);
    }
    // The missing directory makes the child's chdir fail, yet the message names the program, as
    // for a failed exec.
    auto gone = Process::Start({.argv = {"/bin/true"}, .dir = dir_ + "/missing", .end_with_parent = end_with_parent});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "fork/exec /bin/true: no such file or directory");
  }
  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

// The parent-death signal: the child of a thread that ends gets SIGKILL, however long
// it meant to run; without it, the child runs on.
TEST_F(ProcessTest, EndsWithTheThreadThatStartedIt) {
  for (bool end_with_parent : {true, false}) {
    SCOPED_TRACE(end_with_parent);
    std::optional<Process> p;
    // The join guarantees that the starting thread has ended before the child is examined.
    // ASSERT_TRUE inside the lambda leaves only the lambda, hence the second check of p
    // afterwards.
    std::thread([&] {
      auto started = Process::Start({.argv = {"sleep", "30"}, .end_with_parent = end_with_parent});
      ASSERT_TRUE(started) << started.error().message();
      p.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(p);
    if (!end_with_parent) {
      // Success here shows that the child outlived its starter, and SIGTERM keeps this ending
      // distinct from the SIGKILL of the other round.
      EXPECT_TRUE(p->Signal(SIGTERM));
    }
    Process::Exit e = p->Wait();
    EXPECT_EQ(e.signal, end_with_parent ? SIGKILL : SIGTERM);
  }
}

// A stream read as it comes: standard output on a blocking pipe of the caller's, standard
// error discarded.
TEST_F(ProcessTest, OutputStreamIsTheCallers) {
  auto p = Process::Start({.argv = {"sh", "-c", "echo one; echo lost >&2; echo two"},
                           .output = Process::Output::kOutStream});
  ASSERT_TRUE(p) << p.error().message();
  UniqueFd out = p->TakeOut();
  ASSERT_TRUE(out.valid());
  EXPECT_FALSE(p->TakeOut().valid());
  EXPECT_EQ(::fcntl(out.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string text;
  char buf[64];
  // The read returns 0 only once every write end is closed, so this loop would hang if Start kept
  // its own copy open.
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) != 0;) {
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(text, "one\ntwo\n");
  EXPECT_EQ(p->Wait().exit_code, 0);
  EXPECT_EQ(p->out(), "");
  EXPECT_EQ(p->err(), "");
}

TEST(ShellQuoteTest, SurvivesTheShellUnchanged) {
  // printf %s adds no newline and leaves backslashes in its argument alone, so the output must
  // equal the input byte for byte.
  for (std::string s : {"", "plain", "it's", "a b", "$HOME", "`id`", "\\n", "'", "''", "\n\t", "$(echo x)*"}) {
    auto p = Process::Start({.argv = {"sh", "-c", "printf %s " + ShellQuote(s)}});
    ASSERT_TRUE(p);
    p->Wait();
    EXPECT_EQ(p->out(), s) << ShellQuote(s);
  }
  // The quote inside the word closes the quoting, adds an escaped quote and opens it again: 'it'
  // then \' then 's'.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace orvel
