#include "common/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::string& body, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
  }

  testutil::ScratchDir scratch_{"process_test"};
  std::string dir_ = scratch_.path();
};

// Standard input is fed while the output is read, so neither side can fill its pipe
// and stall the other.
TEST_F(ProcessTest, FeedsInputAndReadsLargeOutputWithoutStalling) {
  std::string big(3 << 20, 'z');
  auto p = Process::Start({.argv = {"cat"}, .stdin_data = big});
  ASSERT_TRUE(p) << p.error().message();
  Process::Exit e = p->Wait();
  EXPECT_TRUE(e.Err());
  EXPECT_EQ(p->out().size(), big.size());
  EXPECT_EQ(p->out(), big);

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
  auto p = Process::Start({.argv = {"true"}, .stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().exit_code, 0);
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectory) {
  auto p = Process::Start({.argv = {"sh", "-c", "echo \"$A\"; pwd"}, .dir = dir_, .env = std::vector<std::string>{"A=1"}});
  ASSERT_TRUE(p);
  p->Wait();
  EXPECT_EQ(p->out(), "1\n" + std::filesystem::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, StartErrors) {
  std::string plain = WriteFile("plain", "#!/bin/sh\n", 0644);
  WriteFile("tool", "#!/bin/sh\n", 0644);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);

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
  EXPECT_TRUE(Process::Start({.argv = {"orvel-no-such-tool"}}).error().Is(ErrExecNotFound));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(ProcessTest, SignalsOnlyWhileNotReaped) {
  auto p = Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(p);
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

TEST(ShellQuoteTest, SurvivesTheShellUnchanged) {
  for (std::string s : {"", "plain", "it's", "a b", "$HOME", "`id`", "\\n", "'", "''", "\n\t", "$(echo x)*"}) {
    auto p = Process::Start({.argv = {"sh", "-c", "printf %s " + ShellQuote(s)}});
    ASSERT_TRUE(p);
    p->Wait();
    EXPECT_EQ(p->out(), s) << ShellQuote(s);
  }
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace orvel
