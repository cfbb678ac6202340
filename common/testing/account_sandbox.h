// The account sandbox: a private mount namespace in which tests create, log in and
// delete real OS accounts without touching the machine's own. Inside it, /etc is a
// private copy of the machine's /etc (the whole directory is bound, because useradd,
// chpasswd and friends replace files there by renaming), and /home, /run, /var/log and
// /var/mail are empty private file systems (homes, faillock records, lastlog and mail
// spools land there). The namespace ends with the last process in it; nothing is left
// behind on the machine. Needs root; tests skip without it.
//
// Each sandbox gives new accounts and groups ids of its own (its /etc/login.defs holds
// a range no other sandbox alive at the same time holds): processes are the machine's,
// and userdel and usermod refuse to change an account while any process of the machine
// runs under its uid, so a test that runs a process as its account (or a daemon's
// child that does) would otherwise make another sandbox's account of the same uid
// unchangeable for as long.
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
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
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
//
// Started with posix_spawn, never a fork: tests run this while the threads of the code
// under test run, and a forked child that allocates before its exec waits forever when
// another thread held the allocator's lock at the fork (AddressSanitizer's allocator
// takes no care of forks). Input and output are served together, so neither pipe can
// fill while this side waits on the other.
inline int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                      const std::optional<std::string>& input = std::nullopt) {
  if (argv.empty()) return -1;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  };
  if ((input && ::pipe2(in, O_CLOEXEC) != 0) || (output && ::pipe2(out, O_CLOEXEC) != 0)) {
    close_all();
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (input) {
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (output) {
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // Only this side's ends stay open: end of output means the program and its children
  // are done with it.
  for (int* fd : {&in[0], &out[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (spawned != 0) {
    close_all();
    return -1;
  }

  // A program that exits without reading its input must not end the test by SIGPIPE.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  if (input) ::sigaction(SIGPIPE, &ignore, &old);
  size_t written = 0;
  if (input && input->empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  while (in[1] >= 0 || out[0] >= 0) {
    pollfd fds[2] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in[1] >= 0 && fds[0].revents != 0) {
      ssize_t n = ::write(in[1], input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input->size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    if (out[0] >= 0 && fds[1].revents != 0) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        output->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(out[0]);
        out[0] = -1;
      }
    }
  }
  close_all();
  if (input) ::sigaction(SIGPIPE, &old, nullptr);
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

// The first id of the sandbox entered by process `pid` and how many follow it. The
// ranges are disjoint for all live processes (a pid is below the kernel's pid_max),
// above the machine's own accounts and "nobody", and below 2^31: an API token carries
// its owner's uid + 2^31.
inline std::pair<long, long> IdRange(pid_t pid) {
  constexpr long kFirst = 1L << 20, kEnd = (1L << 31) - 1, kMostPerSandbox = 10000;
  long pid_max = 1L << 22;  // the kernel's limit, when its setting can't be read
  if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
    if (std::fscanf(f, "%ld", &pid_max) != 1 || pid_max <= 0) pid_max = 1L << 22;
    std::fclose(f);
  }
  const long per_sandbox = std::min(kMostPerSandbox, (kEnd - kFirst) / pid_max);
  return {kFirst + static_cast<long>(pid) * per_sandbox, per_sandbox};
}

// Rewrites the ranges of new uids and gids in `login_defs` (the sandbox's copy) to
// `range`; an empty text when done, else why not.
inline std::string SetIdRange(const std::string& login_defs, std::pair<long, long> range) {
  std::string text;
  if (FILE* f = std::fopen(login_defs.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  const std::string first = std::to_string(range.first), last = std::to_string(range.first + range.second - 1);
  const std::pair<const char*, const std::string*> keys[] = {
      {"UID_MIN", &first}, {"UID_MAX", &last}, {"GID_MIN", &first}, {"GID_MAX", &last}};
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    start = end;
    bool replaced = false;
    for (const auto& [key, value] : keys) {
      const size_t n = std::strlen(key);
      if (line.compare(0, n, key) == 0 && line.size() > n && (line[n] == ' ' || line[n] == '\t')) replaced = true;
    }
    if (!replaced) out += line;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& [key, value] : keys) out += std::string(key) + " " + *value + "\n";
  FILE* f = std::fopen(login_defs.c_str(), "w");
  if (f == nullptr) return Errno("open " + login_defs);
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written) return Errno("write " + login_defs);
  return "";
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
  if (std::string why = sandbox_detail::SetIdRange("/etc/login.defs", sandbox_detail::IdRange(::getpid()));
      !why.empty()) {
    return why;
  }
  for (const std::string& group : opts.groups) {
    std::string out;
    if (RunCommand({"groupadd", group}, &out) != 0) return "groupadd " + group + ": " + out;
  }
  sandbox_detail::Entered() = true;
  return std::nullopt;
}

// One edit of the account files as an administrator makes it by hand (vipw, vipw -s,
// vigr, vigr -s): the changes of `names` and `uids` written into /etc/passwd,
// /etc/shadow, /etc/group and /etc/gshadow, each file written beside itself with its
// mode and owner, and then the four renamed over themselves one right after the other,
// so that a watch of the files sees one change, or four in a row.
struct AccountFilesEdit {
  // An account's new name by its name before, "" to delete it; the group named like it
  // (its own) and every group's member lists follow.
  std::map<std::string, std::string> names{};
  // An account's new uid by its name before.
  std::map<std::string, long> uids{};
};

namespace sandbox_detail {

inline std::vector<std::string> SplitAt(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = s.find(sep, start)) != std::string::npos; start = end + 1) {
    parts.push_back(s.substr(start, end - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

inline std::string JoinWith(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// `text` (lines of colon-separated fields, the name first) with the edit made;
// `member_fields` are the fields that list account names, `uid_field` the uid's (0:
// none).
inline std::string EditedAccountFile(const std::string& text, const AccountFilesEdit& edit,
                                     const std::vector<size_t>& member_fields, size_t uid_field) {
  // The name after the edit; "" when deleted.
  const auto after = [&](const std::string& name) {
    auto it = edit.names.find(name);
    return it == edit.names.end() ? name : it->second;
  };
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields = SplitAt(text.substr(start, end - start), ':');
    start = end + 1;
    const std::string name = after(fields[0]);
    if (name.empty() && !fields[0].empty()) continue;
    if (auto uid = edit.uids.find(fields[0]); uid != edit.uids.end() && uid_field != 0 && uid_field < fields.size()) {
      fields[uid_field] = std::to_string(uid->second);
    }
    fields[0] = name;
    for (size_t f : member_fields) {
      if (f >= fields.size() || fields[f].empty()) continue;
      std::vector<std::string> members;
      for (const std::string& m : SplitAt(fields[f], ',')) {
        if (std::string renamed = after(m); !renamed.empty()) members.push_back(renamed);
      }
      fields[f] = JoinWith(members, ',');
    }
    out += JoinWith(fields, ':') + "\n";
  }
  return out;
}

}  // namespace sandbox_detail

// Makes the edit (see AccountFilesEdit); an empty text when done, else why not. A file
// the system lacks (a gshadow, say) is left out.
inline std::string EditAccountFiles(const AccountFilesEdit& edit) {
  using sandbox_detail::Errno;
  struct File {
    std::string path;
    std::vector<size_t> member_fields;
    size_t uid_field;
  };
  const File files[] = {
      {"/etc/passwd", {}, 2}, {"/etc/shadow", {}, 0}, {"/etc/group", {3}, 0}, {"/etc/gshadow", {2, 3}, 0}};
  std::vector<std::string> staged;
  for (const File& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Errno("stat " + f.path);
    }
    std::string text;
    FILE* in = std::fopen(f.path.c_str(), "r");
    if (in == nullptr) return Errno("open " + f.path);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    std::fclose(in);
    const std::string out = sandbox_detail::EditedAccountFile(text, edit, f.member_fields, f.uid_field);
    const std::string beside = f.path + ".edit";
    const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) return Errno("open " + beside);
    const bool written = ::fchmod(fd, st.st_mode & 07777) == 0 && ::fchown(fd, st.st_uid, st.st_gid) == 0 &&
                         ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    if (::close(fd) != 0 || !written) return Errno("write " + beside);
    staged.push_back(f.path);
  }
  for (const std::string& path : staged) {
    if (::rename((path + ".edit").c_str(), path.c_str()) != 0) return Errno("rename over " + path);
  }
  return "";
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
