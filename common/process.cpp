#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/text_forms.h"
#include "common/unique_fd.h"

extern char** environ;

namespace orvel {

namespace {

// Keeps the descriptors the parent uses away from 0, 1 and 2, so that the child's
// dup2 onto its standard streams can never overwrite another pipe end.
Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Wrap(ErrPipe, "fcntl: {}", ErrnoText(errno)));
  return UniqueFd(moved);  // the low descriptor closes with `fd`
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Wrap(ErrPipe, "pipe: {}", ErrnoText(errno)));
  UniqueFd r0(fds[0]), w0(fds[1]);
  auto r = AboveStdio(std::move(r0));
  if (!r) return Fail(r.error());
  auto w = AboveStdio(std::move(w0));
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's path: a name with a "/" as given, anything else through PATH.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view entry = path.substr(start, end - start);
    std::string dir(entry.empty() ? std::string_view(".") : entry);
    std::string full = dir + "/" + name;
    if (IsExecutableFile(full)) {
      // A relative PATH entry would make the program depend on the working directory.
      if (dir[0] != '/') {
        return Fail(Errorf("exec: {}: cannot run executable found relative to current directory", Quote(name)));
      }
      return full;
    }
    start = end + 1;
  }
  return Fail(Wrap(ErrExecNotFound, "exec: {}: {}", Quote(name), ErrExecNotFound));
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A write that cannot raise SIGPIPE in this process: the signal is held back on this
// thread and, when the write itself raised it, consumed before the mask is restored.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

// Appends what is readable now; false once the write side is closed (or fails). Reads
// a bounded amount per call so that a flood of output cannot delay a deadline.
bool Drain(int fd, std::string& into) {
  std::array<char, 16384> buf;
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      into.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// What one of the child's standard streams becomes: one of our descriptors (above 2),
// /dev/null, or (neither) the caller's own.
struct ChildStream {
  int fd = -1;
  bool null = false;
};

struct ChildSetup {
  std::array<ChildStream, 3> stdio{};
  const char* dir = nullptr;  // working directory; null: the caller's
  bool new_group = true;
};

// Starts `path` with posix_spawn: a vfork-like clone, the cheapest start there is.
Result<pid_t> Spawn(const std::string& path, char* const argv[], char* const envp[], const ChildSetup& child) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  for (int target = 0; target < 3; ++target) {
    const ChildStream& s = child.stdio[static_cast<size_t>(target)];
    if (s.fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, s.fd, target);
    } else if (s.null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Descriptors other threads opened without close-on-exec must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (child.dir != nullptr) posix_spawn_file_actions_addchdir_np(&fa, child.dir);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (child.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // glibc reports a failed exec here, after the child set its process group.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  if (rc != 0) return Fail(Errorf("fork/exec {}: {}", path, ErrnoText(rc)));
  return pid;
}

// Closes the descriptors lo..hi that the process may have.
void CloseRange(unsigned lo, unsigned hi) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, 0U) == 0) return;
  // Kernels before 5.9: one by one, up to the descriptor limit.
  rlimit rl{};
  rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  if (limit == RLIM_INFINITY || limit > (rlim_t{1} << 20)) limit = rlim_t{1} << 20;
  for (rlim_t fd = lo; fd <= hi && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// The child's side of ForkExec. Only async-signal-safe calls: another thread of the
// parent may have held any lock (the allocator's too) at the fork.
[[noreturn]] void ExecChild(const char* path, char* const argv[], char* const envp[], const ChildSetup& child,
                            pid_t parent, int report_fd) {
  auto fail = [report_fd](int err) {
    ssize_t n = ::write(report_fd, &err, sizeof err);
    (void)n;
    ::_exit(127);
  };
  // Default dispositions (an ignored SIGPIPE, say, would survive the exec), while every
  // signal is still blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // This process may have ended before the signal was set: then none would come.
  if (::getppid() != parent) fail(ESRCH);
  if (child.new_group && ::setpgid(0, 0) != 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    const ChildStream& s = child.stdio[static_cast<size_t>(target)];
    int from = s.fd;
    if (s.null) {
      from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) fail(errno);
    }
    if (from < 0 || from == target) continue;
    if (::dup2(from, target) < 0) fail(errno);
    if (s.null) ::close(from);
  }
  // Descriptors other threads opened without close-on-exec must not leak either; the
  // report's closes with the exec.
  const auto report = static_cast<unsigned>(report_fd);
  CloseRange(3, report - 1);
  CloseRange(report + 1, ~0U);
  if (child.dir != nullptr && ::chdir(child.dir) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);  // not reached: fail does not return
}

// Starts `path` on a fork of this process, for what posix_spawn cannot do: the child sets
// its parent-death signal before exec.
Result<pid_t> ForkExec(const std::string& path, char* const argv[], char* const envp[], const ChildSetup& child) {
  // Carries the errno of a failed start to this side; closes with the exec.
  auto report = MakePipe();
  if (!report) return Fail(report.error());
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  // No handler of this process may run in the child before it has reset them.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(path.c_str(), argv, envp, child, parent, report->write.get());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(Errorf("fork/exec {}: {}", path, ErrnoText(fork_errno)));

  report->write.Reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the exec closed the report: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof child_errno) return Fail(Errorf("fork/exec {}: child ended before exec", path));
  return Fail(Errorf("fork/exec {}: {}", path, ErrnoText(child_errno)));
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  bool new_group = true;
  UniqueFd pidfd;  // readable once the child ended; invalid on kernels without pidfd
  UniqueFd stdin_w, out_r, err_r;
  UniqueFd out_stream;  // Output::kOutStream's read end, until the caller takes it
  std::string stdin_data;
  size_t stdin_off = 0;
  std::string out, err;
  std::optional<Exit> exit;

  // Guards reaped and wait_status: a signal is sent only under this lock and only while
  // the child is not reaped, so its pid (and group id) cannot belong to anyone else.
  mutable std::mutex mu;
  bool reaped = false;
  bool status_known = false;
  int wait_status = 0;

  // Reaps the child if it has ended (or waits for it when `block`); true once reaped.
  bool TryReap(bool block) {
    std::lock_guard lock(mu);
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    // r < 0 (ECHILD): someone else in this process reaped it; its status is unknown.
    status_known = r == pid;
    wait_status = status;
    return true;
  }

  // SIGKILL while not reaped; a group only when the child leads one.
  void Kill(KillTarget target) {
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(target == KillTarget::kGroup && new_group ? -pid : pid, SIGKILL);
  }

  // Writes what the child's input still lacks, as far as the pipe takes it now; closes
  // the pipe once all is written or the child stopped reading (its end of input).
  void FeedStdin() {
    if (!stdin_w.valid()) return;
    bool reader_gone = false;
    while (stdin_off < stdin_data.size()) {
      ssize_t w = WriteNoSigpipe(stdin_w.get(), stdin_data.data() + stdin_off, stdin_data.size() - stdin_off);
      if (w > 0) {
        stdin_off += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        reader_gone = !(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
      }
    }
    if (reader_gone || stdin_off >= stdin_data.size()) stdin_w.Reset();
  }

  // Reads what the pipes hold now; a pipe at its end (or failing) is closed.
  void DrainOutput() {
    if (out_r.valid() && !Drain(out_r.get(), out)) out_r.Reset();
    if (err_r.valid() && !Drain(err_r.get(), err)) err_r.Reset();
  }

  // The reaped child's exit code or signal, into `e`; nothing when its status is
  // unknown.
  void ReadStatus(Exit& e) const {
    std::lock_guard lock(mu);
    if (!status_known) return;
    if (WIFEXITED(wait_status)) {
      e.exit_code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
      e.signal = WTERMSIG(wait_status);
      e.core_dumped = WCOREDUMP(wait_status);
    }
  }

  ~State() {
    if (pid > 0 && !reaped) {
      Kill(KillTarget::kProcess);
      TryReap(true);
    }
  }
};

Status Process::Exit::Err() const {
  if (exit_code == 0) return {};
  if (exit_code > 0) return Fail(Error::New(ExitStatusText(exit_code)));
  if (signal > 0) return Fail(Error::New(SignalText(signal) + (core_dumped ? " (core dumped)" : "")));
  return Fail(Error::New("waitid: no child processes"));
}

Result<Process> Process::Start(const Options& opts) {
  if (opts.argv.empty()) return Fail(Error::New("exec: no command"));
  auto path = LookPath(opts.argv[0]);
  if (!path) return Fail(path.error());

  // A NUL byte would silently cut an argument short and change what the program does.
  bool nul = HasNul(*path) || HasNul(opts.dir);
  for (const auto& a : opts.argv) nul = nul || HasNul(a);
  if (opts.env) {
    for (const auto& e : *opts.env) nul = nul || HasNul(e);
  }
  if (nul) return Fail(Errorf("fork/exec {}: {}", *path, ErrnoText(EINVAL)));

  auto state = std::make_unique<State>();
  state->new_group = opts.new_process_group;

  Pipe in, out, err;
  if (opts.stdin_data) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    in = std::move(*p);
    state->stdin_data = *opts.stdin_data;
  }
  if (opts.output != Output::kInherit && opts.output != Output::kDiscard) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    out = std::move(*p);
  }
  if (opts.output == Output::kSeparate) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    err = std::move(*p);
  }

  ChildSetup child;
  child.stdio[0] = in.read.valid() ? ChildStream{.fd = in.read.get()} : ChildStream{.null = true};
  switch (opts.output) {
    case Output::kCombined:
      child.stdio[1] = child.stdio[2] = ChildStream{.fd = out.write.get()};
      break;
    case Output::kSeparate:
      child.stdio[1] = ChildStream{.fd = out.write.get()};
      child.stdio[2] = ChildStream{.fd = err.write.get()};
      break;
    case Output::kInherit:
      break;
    case Output::kDiscard:
      child.stdio[1] = child.stdio[2] = ChildStream{.null = true};
      break;
    case Output::kOutStream:
      child.stdio[1] = ChildStream{.fd = out.write.get()};
      child.stdio[2] = ChildStream{.null = true};
      break;
  }
  child.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  child.new_group = opts.new_process_group;

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  // Either way a failed exec is reported here, after the child set its process group:
  // once this returns the group exists.
  auto pid = opts.end_with_parent ? ForkExec(*path, argv.data(), opts.env ? envp.data() : environ, child)
                                  : Spawn(*path, argv.data(), opts.env ? envp.data() : environ, child);
  if (!pid) return Fail(pid.error());
  state->pid = *pid;

  // Only the parent's ends stay open here, so end of output means every writer is gone.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  state->stdin_w = std::move(in.write);
  state->out_r = std::move(out.read);
  state->err_r = std::move(err.read);
  // A stream the caller reads itself stays blocking, as readers of a pipe expect.
  if (opts.output == Output::kOutStream) state->out_stream = std::move(state->out_r);
  for (const UniqueFd* fd : {&state->stdin_w, &state->out_r, &state->err_r}) {
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  if (state->stdin_w.valid() && state->stdin_data.empty()) state->stdin_w.Reset();
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd >= 0) state->pidfd = UniqueFd(pidfd);
  return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> s) : state_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return state_->pid; }

Status Process::Signal(int sig) const {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail(ErrProcessDone);
  if (::kill(state_->pid, sig) != 0) return Fail(Errorf("os: {}", ErrnoText(errno)));
  return {};
}

Status Process::SignalGroup(int sig) const {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail(ErrProcessDone);
  if (!state_->new_group) return Fail(Error::New("process has no group of its own"));
  if (::kill(-state_->pid, sig) != 0) return Fail(Errorf("os: {}", ErrnoText(errno)));
  return {};
}

UniqueFd Process::TakeOut() { return std::move(state_->out_stream); }

const std::string& Process::out() const { return state_->out; }
const std::string& Process::err() const { return state_->err; }

Process::Exit Process::Wait() { return Wait(WaitOptions{}); }

Process::Exit Process::Wait(const WaitOptions& opts) {
  assert(state_);  // not moved from
  State& s = *state_;
  if (s.exit) return *s.exit;

  // The context's end wakes the poll below through this descriptor.
  UniqueFd wake;
  std::stop_token token = opts.context.Token();
  if (token.stop_possible()) wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake_fd = wake.get();
  std::stop_callback on_stop(token, [wake_fd] {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  });

  Exit e;
  bool reaped = false;
  Clock::time_point grace_end{};
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!reaped) {
      if (!e.context_ended && opts.context.Done()) {
        s.Kill(opts.on_context_end);
        e.context_ended = true;
      }
      if (!e.deadline_passed && opts.deadline && now >= *opts.deadline) {
        s.Kill(opts.on_deadline);
        e.deadline_passed = true;
      }
    }
    bool output_open = s.out_r.valid() || s.err_r.valid();
    if (reaped && !output_open) break;
    if (reaped && now >= grace_end) {
      e.output_complete = false;
      break;
    }

    std::array<pollfd, 5> fds{};
    size_t nfds = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[nfds++] = pollfd{fd, events, 0};
    };
    add(s.out_r.get(), POLLIN);
    add(s.err_r.get(), POLLIN);
    add(s.stdin_w.get(), POLLOUT);
    if (!reaped) add(s.pidfd.get(), POLLIN);
    if (!reaped && !e.context_ended) add(wake_fd, POLLIN);

    int timeout_ms = -1;
    auto limit = [&](Clock::time_point at) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      ms = std::max<int64_t>(ms, 0);
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    };
    if (reaped) limit(grace_end);
    if (!reaped && !e.deadline_passed && opts.deadline) limit(*opts.deadline);
    // Without a pidfd the end of the child is only seen by asking now and then.
    if (!reaped && !s.pidfd.valid()) limit(now + std::chrono::milliseconds(10));
    if (!reaped && !e.context_ended && token.stop_possible() && wake_fd < 0) {
      limit(now + std::chrono::milliseconds(10));
    }

    int n = ::poll(fds.data(), nfds, timeout_ms);
    if (n < 0 && errno != EINTR) {
      // Nothing to wait on reliably any more: make sure the child ends, then reap it.
      s.Kill(KillTarget::kProcess);
      s.TryReap(true);
      reaped = true;
      grace_end = Clock::now();
      continue;
    }

    s.DrainOutput();
    s.FeedStdin();
    if (wake_fd >= 0) {
      uint64_t v;
      ssize_t r = ::read(wake_fd, &v, sizeof v);
      (void)r;
    }
    if (!reaped && s.TryReap(false)) {
      reaped = true;
      grace_end = Clock::now() + opts.output_grace;
      s.stdin_w.Reset();
    }
  }

  s.ReadStatus(e);
  // Whatever is still open is not read any more; its writers get EPIPE.
  s.out_r.Reset();
  s.err_r.Reset();
  s.exit = e;
  return e;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace orvel
