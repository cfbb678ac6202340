// The account sandbox: a private mount namespace in which tests create, log in and
// delete real OS accounts without touching the machine's own. Inside it, /etc is a
// private copy of the machine's /etc (the whole directory is bound, because useradd,
// chpasswd and friends replace files there by renaming), and /home, /run, /var/log and
// /var/mail are empty private file systems (homes, faillock records, lastlog and mail
// spools land there). The namespace ends with the last process in it; nothing is left
// behind on the machine. Needs root; tests skip without it.
//
// In-process tests (identity store, PAM, lock-out, login over REST):
//
//   TEST(Accounts, CreateAndLogIn) {
//     ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});   // skips when not root
//     ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "alice"}), 0);
//     ...
//   }
//
// The process must be single-threaded when it enters (the kernel refuses a new mount
// namespace to a process whose threads share its file-system context): enter first
// thing in the test, or register AccountSandboxEnvironment, which enters before any
// test runs. With ctest every test runs in a process of its own and so gets a fresh
// sandbox; a binary run by hand enters once and its tests share it.
//
// Tests that start the daemon (or any program) as a child: enter, then start the child;
// it inherits the namespace. From a shell or a script, the program
// `orvel-account-sandbox [--group NAME]... -- PROGRAM ARG...` (build/bin) runs PROGRAM
// inside a fresh sandbox.
//
// Not thread-safe: call from the test's main thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::testutil {

struct AccountSandboxOptions {
  // Groups created inside the sandbox (groupadd), for instance "orvel-edge".
  std::vector<std::string> groups{};
  // Directories that get an empty private file system; missing ones are skipped.
  std::vector<std::string> empty_dirs{"/home", "/run", "/var/log", "/var/mail"};
};

// Runs `argv` (PATH lookup) to its end with standard input from /dev/null, `input`
// written to it when given, standard output and error into `output` when given (else
// inherited). Returns the exit code, or -1 when it could not run or was killed.
inline int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                      const std::optional<std::string>& input = std::nullopt) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if ((input && ::pipe2(in, O_CLOEXEC) != 0) || (output && ::pipe2(out, O_CLOEXEC) != 0)) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(input ? in[0] : null, 0);
    if (output) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (input) {
    ::close(in[0]);
    // A program that exits without reading its input must not end the test by SIGPIPE.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    for (size_t done = 0; done < input->size();) {
      ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += static_cast<size_t>(n);
    }
    ::close(in[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
  }
  if (output) {
    ::close(out[1]);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace sandbox_detail {

inline std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

inline bool& Entered() {
  static bool entered = false;
  return entered;
}

}  // namespace sandbox_detail

// Enters the sandbox (once per process; later calls return at once). nullopt on
// success, else why not: "not root" (skip) or the failing step (a fault).
inline std::optional<std::string> EnterAccountSandbox(const AccountSandboxOptions& opts = {}) {
  using sandbox_detail::Errno;
  if (sandbox_detail::Entered()) return std::nullopt;
  if (::geteuid() != 0) return "not root";
  if (::unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("make / private");

  // The copy of /etc lives on a file system of its own that goes away with the
  // namespace: staged below /tmp, bound over /etc, then unmounted from the stage.
  char stage[] = "/tmp/orvel-sandbox-XXXXXX";
  if (::mkdtemp(stage) == nullptr) return Errno("mkdtemp");
  const std::string stage_dir = stage, copy = stage_dir + "/etc";
  std::optional<std::string> failure;
  if (::mount("tmpfs", stage, "tmpfs", 0, "mode=0755") != 0) {
    failure = Errno("mount tmpfs on " + stage_dir);
  } else {
    std::string out;
    if (RunCommand({"cp", "-a", "/etc", copy}, &out) != 0) {
      failure = "copy /etc: " + out;
    } else if (::mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      failure = Errno("bind the copy over /etc");
    }
    ::umount2(stage, MNT_DETACH);
  }
  ::rmdir(stage);
  if (failure) return failure;

  for (const std::string& dir : opts.empty_dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return Errno("mount tmpfs on " + dir);
  }
  for (const std::string& group : opts.groups) {
    std::string out;
    if (RunCommand({"groupadd", group}, &out) != 0) return "groupadd " + group + ": " + out;
  }
  sandbox_detail::Entered() = true;
  return std::nullopt;
}

// Enters the sandbox or ends the test: skipped when not root, failed otherwise.
#define ORVEL_ENTER_ACCOUNT_SANDBOX(...)                                                     \
  do {                                                                                       \
    if (auto orvel_sandbox_why = ::orvel::testutil::EnterAccountSandbox(__VA_ARGS__)) {      \
      if (*orvel_sandbox_why == "not root") GTEST_SKIP() << "account sandbox needs root";   \
      FAIL() << "account sandbox: " << *orvel_sandbox_why;                                   \
    }                                                                                        \
  } while (0)

// Enters the sandbox before the first test of the binary:
//   static auto* const kSandbox = ::testing::AddGlobalTestEnvironment(
//       new orvel::testutil::AccountSandboxEnvironment({.groups = {"orvel-edge"}}));
// Tests still start with ORVEL_ENTER_ACCOUNT_SANDBOX(), which then only checks.
class AccountSandboxEnvironment : public ::testing::Environment {
 public:
  explicit AccountSandboxEnvironment(AccountSandboxOptions opts = {}) : opts_(std::move(opts)) {}
  void SetUp() override { (void)EnterAccountSandbox(opts_); }

 private:
  AccountSandboxOptions opts_;
};

}  // namespace orvel::testutil
