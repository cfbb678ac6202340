#include "common/testing/account_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::testutil {
namespace {

std::string ReadAt(int dir, const char* name) {
  std::string text;
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

TEST(AccountSandbox, AccountChangesStayInsideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The machine's own /etc, still reachable through a descriptor opened before entering.
  int host_etc = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(host_etc, 0);
  const std::string passwd = ReadAt(host_etc, "passwd"), group = ReadAt(host_etc, "group");

  ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-sandbox-test"}});
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);  // a copy of the machine's accounts
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-sandbox-test", "sandboxuser"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "sandboxuser:pw\n"), 0);
  std::string out;
  EXPECT_EQ(RunCommand({"getent", "passwd", "sandboxuser"}, &out), 0) << out;
  EXPECT_TRUE(std::filesystem::is_directory("/home/sandboxuser"));

  EXPECT_EQ(ReadAt(host_etc, "passwd"), passwd);
  EXPECT_EQ(ReadAt(host_etc, "group"), group);
  ::close(host_etc);

  // Entering again is a no-op; a child started now runs inside too.
  EXPECT_FALSE(EnterAccountSandbox());
  EXPECT_EQ(RunCommand({"id", "-u", "sandboxuser"}), 0);
}

// One edit of the account files: an account deleted and another renamed into its name
// under a new uid. Each file says the same of them (their own groups and every member
// list follow their names), the password hash goes with the account, and each file
// keeps its mode and owner.
TEST(AccountSandbox, AnEditOfTheAccountFilesChangesEachFileAlike) {
  ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-sandbox-test"}});
  for (const char* name : {"ann", "ben", "cay"}) {
    ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-sandbox-test", name}), 0);
  }
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "ann:ann-pw\n"), 0);
  const auto entry = [](const std::string& db, const std::string& key) {
    std::string out;
    return RunCommand({"getent", db, key}, &out) == 0 ? out : "";
  };
  const auto field = [](const std::string& line, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = line.find(':', start) + 1;
    return line.substr(start, line.find_first_of(":\n", start) - start);
  };
  const std::string ann = entry("passwd", "ann"), ann_hash = field(entry("shadow", "ann"), 1);
  const std::string ann_group = field(entry("group", "ann"), 2);
  const long moved = std::stol(field(ann, 2)) + 77;
  const char* files[] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"};
  struct stat before[4] {};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::stat(files[i], &before[i]), 0) << files[i];

  ASSERT_EQ(EditAccountFiles({.names = {{"ben", ""}, {"ann", "ben"}}, .uids = {{"ann", moved}}}), "");
  EXPECT_EQ(entry("passwd", "ann"), "");
  const std::string ben = entry("passwd", "ben");
  EXPECT_EQ(field(ben, 2), std::to_string(moved));
  EXPECT_EQ(field(ben, 5), field(ann, 5)) << "ann's home";
  EXPECT_EQ(field(entry("shadow", "ben"), 1), ann_hash);
  EXPECT_EQ(field(entry("group", "ben"), 2), ann_group) << "ann's own group";
  EXPECT_EQ(field(entry("group", "orvel-sandbox-test"), 3), "ben,cay");
  EXPECT_EQ(field(entry("gshadow", "orvel-sandbox-test"), 3), "ben,cay");
  EXPECT_NE(entry("passwd", "cay"), "");
  for (int i = 0; i < 4; ++i) {
    struct stat after {};
    ASSERT_EQ(::stat(files[i], &after), 0) << files[i];
    EXPECT_EQ(after.st_mode, before[i].st_mode) << files[i];
    EXPECT_EQ(after.st_gid, before[i].st_gid) << files[i];
    EXPECT_FALSE(std::filesystem::exists(std::string(files[i]) + ".edit")) << files[i];
  }
}

// The process ids (ours) of every process whose PID namespace is `ns`.
std::vector<int> InPidNamespace(const std::string& ns) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::error_code ec;
    auto link = std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/ns/pid", ec);
    if (!ec && link.string() == ns) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return pids;
}

// A run in a PID namespace of its own ends every process in it when its program ends: the
// program's orphans too (here a detached sleep); a signal sent to the sandbox reaches the
// program, whose status comes back; inside, /proc is the namespace's.
TEST(AccountSandbox, PidNamespaceEndsEverythingInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string sandbox = std::string(std::getenv("ORVEL_BUILD_DIR")) + "/bin/orvel-account-sandbox";
  struct Case {
    const char* name;
    const char* on_term;  // the program's trap for SIGTERM; empty: none
    int status;
  } cases[] = {{"the program's own status", "trap 'exit 7' TERM", 7}, {"killed by the signal", "", 128 + SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("sandbox-pid");
    const std::string script = std::string(c.on_term) + "\ncat /proc/1/comm >" + dir.path() +
                               "/init\nsetsid sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! >" + dir.path() +
                               "/ready.tmp && mv " + dir.path() + "/ready.tmp " + dir.path() + "/ready\nwait\n";
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(sandbox.c_str(), sandbox.c_str(), "--pid-namespace", "--", "sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.path() + "/ready"); }, std::chrono::seconds(60)));
    EXPECT_EQ(ReadFile(dir.path() + "/init"), "orvel-account-s\n");  // PID 1 there is the sandbox's init
    // The namespace: the one of the sandbox's only child, its init.
    const std::string children =
        ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    const int init = std::atoi(children.c_str());
    ASSERT_GT(init, 0) << children;
    std::error_code ec;
    const std::string ns = std::filesystem::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", ec).string();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_GE(InPidNamespace(ns).size(), 3u);  // the init, sh and the sleep

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_TRUE(WaitFor([&] { return InPidNamespace(ns).empty(); })) << InPidNamespace(ns).size() << " left";
  }
}

}  // namespace
}  // namespace orvel::testutil
