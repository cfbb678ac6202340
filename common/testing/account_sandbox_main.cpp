// orvel-account-sandbox [--group NAME]... [--pid-namespace] -- PROGRAM ARG...
// Runs PROGRAM in a fresh account sandbox (account_sandbox.h): for scripts and
// end-to-end runs that need real OS accounts without touching the machine's own.
//
// With --pid-namespace, PROGRAM runs in a PID namespace of its own too, with a /proc of
// that namespace, below an init of ours (PID 1 there). When PROGRAM ends, so does the
// init, and the kernel then ends every process left in the namespace, whatever became of
// it: a daemon that detached, the command of an SSH session whose connection went. The
// signals INT, TERM, HUP and QUIT that a process sends to orvel-account-sandbox pass on
// to PROGRAM (a terminal's Ctrl-C reaches PROGRAM itself, which is in the same process
// group); orvel-account-sandbox ends with PROGRAM's exit status, or 128 plus the number
// of the signal that ended it. Run by `scripts/run`.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/account_sandbox.h"

namespace {

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int ExitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Waits for the signals of `waited` (blocked by the caller). A signal that a process sent
// goes on to `target`; one from the kernel (a terminal's) already reached the whole
// process group. Returns once `target` has ended, with its exit status. With `reap_all`
// (the namespace's init) every other child that ends is reaped as well: orphans of the
// namespace become the init's children.
int PassSignalsUntilEnd(pid_t target, const sigset_t& waited, bool reap_all) {
  for (;;) {
    siginfo_t si{};
    if (::sigwaitinfo(&waited, &si) < 0) {
      if (errno == EINTR) continue;
      std::perror("orvel-account-sandbox: sigwaitinfo");
      return 1;
    }
    if (si.si_signo != SIGCHLD) {
      if (si.si_code == SI_USER || si.si_code == SI_QUEUE) ::kill(target, si.si_signo);
      continue;
    }
    // SIGCHLD merges: reap whatever has ended.
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(reap_all ? -1 : target, &status, WNOHANG);
      if (done <= 0) break;
      if (done == target) return ExitStatusOf(status);
    }
  }
}

// PID 1 of the new namespace: its own /proc, then PROGRAM as its child.
int RunInit(char** program, const sigset_t& waited, const sigset_t& original) {
  // Should orvel-account-sandbox itself be killed, the namespace goes with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The namespace's /proc, in a copy of the sandbox's (private) mount namespace: the
  // machine's /proc stays as it is, and so does the one orvel-account-sandbox itself sees,
  // in which it must still find itself.
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "orvel-account-sandbox: unshare(CLONE_NEWNS): %s\n", std::strerror(errno));
    return 1;
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "orvel-account-sandbox: mount /proc: %s\n", std::strerror(errno));
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "orvel-account-sandbox: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execvp(program[0], program);
    std::fprintf(stderr, "orvel-account-sandbox: %s: %s\n", program[0], std::strerror(errno));
    ::_exit(127);
  }
  return PassSignalsUntilEnd(pid, waited, /*reap_all=*/true);
}

int RunInPidNamespace(char** program) {
  sigset_t waited, original;
  ::sigemptyset(&waited);
  for (int sig : kPassedOn) ::sigaddset(&waited, sig);
  ::sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, &original);
  // Our own namespace, to return to once the init is made: a later child of ours (the
  // sanitizers' helper at exit, say) must not land in the new namespace, where none can
  // be made once its init has ended.
  const int own = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (own < 0 || ::unshare(CLONE_NEWPID) != 0) {
    std::fprintf(stderr, "orvel-account-sandbox: new PID namespace: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  pid_t init = ::fork();
  if (init < 0) {
    std::fprintf(stderr, "orvel-account-sandbox: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (init == 0) ::_exit(RunInit(program, waited, original));
  if (::setns(own, CLONE_NEWPID) != 0) {
    std::fprintf(stderr, "orvel-account-sandbox: back to its own PID namespace: %s\n", std::strerror(errno));
  }
  ::close(own);
  return PassSignalsUntilEnd(init, waited, /*reap_all=*/false);
}

}  // namespace

int main(int argc, char** argv) {
  orvel::testutil::AccountSandboxOptions opts;
  bool pid_namespace = false;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      opts.groups.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--pid-namespace") == 0) {
      pid_namespace = true;
    } else {
      std::fprintf(stderr, "usage: %s [--group NAME]... [--pid-namespace] -- PROGRAM ARG...\n", argv[0]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: %s [--group NAME]... [--pid-namespace] -- PROGRAM ARG...\n", argv[0]);
    return 2;
  }
  if (auto why = orvel::testutil::EnterAccountSandbox(opts)) {
    std::fprintf(stderr, "orvel-account-sandbox: %s\n", why->c_str());
    return 1;
  }
  if (pid_namespace) return RunInPidNamespace(argv + i + 1);
  ::execvp(argv[i + 1], argv + i + 1);
  std::fprintf(stderr, "orvel-account-sandbox: %s: %s\n", argv[i + 1], std::strerror(errno));
  return 127;
}
