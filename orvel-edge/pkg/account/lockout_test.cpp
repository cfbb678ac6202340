// The lock-out state of the account store against the real system: pam_faillock in the
// authentication stack of the account sandbox's private /etc counts the failed PAM logins
// of a real account, and the store reads faillock's settings and records back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/account_sandbox.h"
#include "common/testing/testing.h"
#include "orvel-edge/pkg/account/account_db.h"
#include "orvel-edge/pkg/osi/account/linux_pam.h"
#include "orvel-edge/pkg/osi/security/lockout/lockout.h"

namespace orvel::edge::account {
namespace {

using testutil::RunCommand;
using ::testing::ElementsAre;

// Debian's stack with faillock around pam_unix, as an administrator enables it.
constexpr std::string_view kFaillockStack =
    "auth\trequisite\t\t\tpam_faillock.so preauth\n"
    "auth\t[success=1 default=ignore]\tpam_unix.so nullok\n"
    "auth\t[default=die]\t\t\tpam_faillock.so authfail\n"
    "auth\tsufficient\t\t\tpam_faillock.so authsucc\n"
    "auth\trequisite\t\t\tpam_deny.so\n"
    "auth\trequired\t\t\tpam_permit.so\n";

TEST(AccountLockoutTest, ThreeFailedPamLoginsLockTheAccount) {
  ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
  // The real files: what PAM, faillock and the store all read.
  testutil::ScopedEnv root_env("ORVEL_ROOT", nullptr);
  testutil::WriteFile("/etc/pam.d/common-auth", kFaillockStack);
  testutil::WriteFile("/etc/security/faillock.conf", "deny = 3\nunlock_time = 600\n# fail_interval = 60\n");
  for (const char* name : {"alice", "bob"}) {
    ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", name}), 0);
    ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, std::string(name) + ":Right-pass 1\n"), 0);
  }

  testutil::ScratchDir dir("lockout_db");
  AccountLinuxDb store(std::make_unique<osi::account::LinuxPAM>(), dir / "account.db", dir / "permissions.d",
                       edgef::AcccontDb{});
  auto alice = store.GetUserByName("alice");
  ASSERT_TRUE(alice) << alice.error().message();
  ASSERT_EQ(store.DoAuth(*alice, "Right-pass 1", {"test"}), AuthResult::kAccepted);
  EXPECT_FALSE(store.IsLock(*alice));

  // Each failure costs PAM's delay of about two seconds: three, and no more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store.DoAuth(*alice, "Wrong-pass " + std::to_string(i), {"test"}), AuthResult::kRefused);
  }
  EXPECT_TRUE(store.IsLock(*alice));
  EXPECT_TRUE(osi::lockout::IsLock("alice"));
  EXPECT_EQ(store.DoAuth(*alice, "Right-pass 1", {"test"}), AuthResult::kRefused)
      << "faillock refuses even the right password now";

  auto bob = store.GetUserByName("bob");
  ASSERT_TRUE(bob);
  EXPECT_FALSE(store.IsLock(*bob));
  auto state = store.GetAccountLock();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->Config.Enable);
  EXPECT_EQ(state->Config.Deny, 3);
  EXPECT_EQ(state->Config.FailIntervalSec, 900);
  EXPECT_EQ(state->Config.UnlockTimeSec, 600);
  EXPECT_THAT(state->Locked, ElementsAre("alice"));

  // An administrator clears the records: the account is free again.
  ASSERT_EQ(RunCommand({"faillock", "--user", "alice", "--reset"}), 0);
  EXPECT_FALSE(store.IsLock(*alice));
  EXPECT_EQ(store.DoAuth(*alice, "Right-pass 1", {"test"}), AuthResult::kAccepted);
}

}  // namespace
}  // namespace orvel::edge::account
