// LinuxPAM: the account back-end over the system's own tools and Linux-PAM.
//
// Tools run with an argument list (never a shell), found through PATH, with LC_ALL=C so
// that their English output can be read; one still running after the system tools'
// limit (cmdutils::SystemToolLimit, 30 s) is killed and fails ("signal: killed"), so
// that a hung tool gives its place back. A password reaches
// `chpasswd` on its standard input only, never a command line. Reading one account runs
// the tools for that account only: the same answer as the full listing, a fraction of
// the processes. The tools stand in the daemon's one line of platform tools
// (cmdutils::EnterToolsLine): a read that finds no place there within
// kAccountToolWait fails with cmdutils::ErrToolsBusy rather than report an account
// as it is not (a sudoer taken for none, say).
//
//   getent group orvel-edge          members
//   chage -l NAME                    password age ("Last password change")
//   sudo -l -U NAME                  administrator test
//   the shadow entry (C library)     whether the OS still lets the account log in
//   the passwd and shadow entries    the digest of home, GECOS and password hash
//   sudo useradd -m NAME / sudo usermod -aG orvel-edge NAME / sudo usermod -s
//   /usr/sbin/nologin NAME / sudo userdel -r NAME / chpasswd < "NAME:PASSWORD\n"
//
// PAM checks run with the empty service name, so the system's fallback configuration
// ("other") decides. A check of a name that is no account also spends a password hash
// (pam_unix refuses such a name without one), so that its time tells nothing.
//
// A password hash is memory-hard (megabytes each): at most kPasswordChecksAtOnce checks
// run at once in the process, and at most kPasswordChecksWaiting more wait in line, in
// order, each for at most kPasswordCheckWait (then kBusy); a check that finds the line
// full is kBusy at once. So a crowd of logins holds no more than these many requests
// (and their connections) in password checks, however large it is, and a caller in line
// is let in within a few checks' time. The checks are shared among their clients (the
// client address of a login or password change, else the local process): one client
// runs at most kPasswordChecksOfOneClient of them and waits with at most
// kPasswordChecksWaitingOfOneClient more (kBusy beyond), and a waiter whose client runs
// its share lets later waiters of other clients pass, so that no address, however many
// checks it asks for, keeps another's check waiting behind its own. A client that gives
// way (CheckClient) waits behind the others, and its newest waiter leaves the full line
// to one of theirs: addresses whose logins failed lately, however many, keep no other
// address's check out of the line or waiting behind theirs. PAM's delay after a
// refusal is spent after the check has left its slot, so a refused check holds a slot
// only while it computes.
//
// Log lines carry the tag "linux-pam"; checks turned away are counted and told at most
// every 10 s. No state but that line and that count; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-edge/pkg/osi/account/interface.h"

namespace orvel::edge::osi::account {

inline constexpr size_t kPasswordChecksAtOnce = 2;
inline constexpr size_t kPasswordChecksWaiting = 6;
inline constexpr size_t kPasswordChecksOfOneClient = 1;
inline constexpr size_t kPasswordChecksWaitingOfOneClient = 2;
inline constexpr std::chrono::seconds kPasswordCheckWait{10};
// How long an account tool may wait for its place among the platform tools.
inline constexpr std::chrono::seconds kAccountToolWait{30};

class LinuxPAM : public PlatformAccountMgr {
 public:
  AuthResult Auth(std::string_view name, std::string_view password, const CheckClient& client) const override;
  [[nodiscard]] Result<PlatformUser> CreateUser(std::string_view name, std::string_view password,
                                                bool nologin) const override;
  [[nodiscard]] Status DeleteUser(std::string_view name) const override;
  [[nodiscard]] Result<std::vector<PlatformUser>> GetAllUsers() const override;
  [[nodiscard]] Result<PlatformUser> GetUser(std::string_view name) const override;
  [[nodiscard]] Result<std::optional<PlatformUser>> GetUserByUid(int64_t uid) const override;
  bool IsAdmin(std::string_view name) const override;
  bool IsExist(std::string_view name) const override;
  bool IsExpired(std::string_view name) const override;
  bool HasAccount(std::string_view name) const override;
  bool HasUid(int64_t uid) const override;
  [[nodiscard]] Status UpdateUserNewPassword(std::string_view name, std::string_view password) const override;
};

// The readers of the tools' output, exposed for their tests.

// Member names of a `getent group` line, in its order, blank and empty pieces dropped.
std::vector<std::string> ParseGroupMembers(std::string_view getent_output);

struct PasswordAge {
  bool expired = false;
  std::optional<std::chrono::sys_seconds> changedAt;  // midnight UTC; absent when not a date
  bool operator==(const PasswordAge&) const = default;
};
// The "Last password change" line of `chage -l`. Errors: "call chage command failed,
// err: no any line output", "failed to extract last password change date".
[[nodiscard]] Result<PasswordAge> ParsePasswordAge(std::string_view chage_output);

// The answer of `sudo -l -U` that exited 0: an administrator unless it says
// "not allowed to run sudo".
bool ParseSudoList(std::string_view sudo_output);

// The fields of a shadow entry that decide whether the OS lets the account log in: the
// password field, and days since 1970-01-01 (-1: none).
struct ShadowEntry {
  std::string password{};
  long lastChange = -1;  // 0: the password must be changed at the next login
  long maxDays = -1;
  long expireDay = -1;
};
struct LoginRefusal {
  bool now = false;                                // refused at `now`
  std::optional<std::chrono::sys_seconds> from{};  // refused from then on, when ahead
  bool operator==(const LoginRefusal&) const = default;
};
// Whether PAM (pam_unix) refuses the account's logins at `now`: a locked password ("!"
// or "*" first), an expiry day that has come (the day counts from its midnight UTC), or
// a password past its maximum age (one that must be changed at the next login is not;
// a maximum of 10000 days or more is none, as chage shows it).
LoginRefusal LoginRefusalOf(const ShadowEntry& entry, std::chrono::sys_seconds now);

// The digest of an account's entries (PlatformUser::EntryDigest): its home, its GECOS
// field and its password hash (nullopt: its shadow entry could not be read). Empty
// only when the digest could not be made.
std::string EntryDigestOf(std::string_view home, std::string_view gecos,
                          const std::optional<std::string>& password_hash);

// Refusals of names and passwords that must not reach the tools (ErrInvalidUserName,
// ErrInvalidPassword).
[[nodiscard]] Status CheckName(std::string_view name);
[[nodiscard]] Status CheckPassword(std::string_view password);

}  // namespace orvel::edge::osi::account
