#include "common/testing/account_sandbox.h"

#include <fcntl.h>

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

}  // namespace
}  // namespace orvel::testutil
