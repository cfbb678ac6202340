// The daemon's only contact with the operating system's accounts: the members of the
// group "orvel-edge" with their uid, administrator status, password age, whether the
// OS still lets them log in and a digest of their entries, creating
// and deleting such accounts, setting their passwords, and checking a name and password
// through PAM. Nothing is kept: every answer comes fresh from the system's tools.
//
//   osi::account::LinuxPAM pam;
//   auto u = pam.CreateUser("alice", password, /*nologin=*/true);
//   if (!u) return Fail(u.error());            // "exit status 9" when the name is taken
//   bool ok = pam.Auth("alice", password, {"address 192.0.2.7"}) == AuthResult::kAccepted;
//
// Back-ends hold no state; any number of calls may run at once from any threads (the
// system's tools settle conflicting changes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel::edge::osi::account {

// The group whose members are the daemon's accounts.
inline constexpr std::string_view kGroup = "orvel-edge";
// The login shell of accounts made for API use only.
inline constexpr std::string_view kNologinShell = "/usr/sbin/nologin";

// What a back-end's answers depend on: the accounts and groups, the password records
// (their ages, locks and expiry) and sudo's rules, in the directory kAccountFilesDir.
// The last is also a directory whose every file sudo reads. A watch of these sees
// every change that may change what the back-end reports.
inline constexpr std::string_view kAccountFilesDir = "/etc";
inline constexpr std::string_view kAccountFiles[] = {"passwd", "group", "shadow", "sudoers", "sudoers.d"};
inline constexpr std::string_view kSudoersDir = "/etc/sudoers.d";

// A name or password that cannot travel safely to the account tools: a name that is
// empty, starts with "-" or holds ":", and either one holding CR, LF or NUL (chpasswd
// reads "name:password" lines). Refused before any tool runs.
inline const Error ErrInvalidUserName = Error::New("invalid user name");
inline const Error ErrInvalidPassword = Error::New("invalid password");
inline const Error ErrChangePassword = Error::New("failed to change password, please try again");

// What a password check found. kBusy: it could not start within the waiting limit,
// since as many checks as may run at once were running and others stood in line first,
// or its client held its share of them already.
enum class AuthResult { kAccepted, kRefused, kBusy };

// Who asks for a password check: `key` names the client (a client address, a local
// process), whose share of the checks it takes. A client that gives way (its logins
// failed lately) lets the checks of clients that do not pass it in line, and its newest
// waiter is turned away (kBusy) when one of theirs finds the line full.
struct CheckClient {
  std::string key;
  bool gives_way = false;
};

struct PlatformUser {
  int64_t Uid = 0;
  std::string Name{};
  bool IsAdmin = false;    // may use sudo
  bool IsExpired = false;  // the password must be changed before use
  // Midnight UTC of the day of the last password change; absent when expired or unknown.
  std::optional<std::chrono::sys_seconds> ChangedPasswordAt{};
  // The OS refuses the account's logins now, whatever the password: its password is
  // locked, the account has expired, or its password is past its maximum age.
  bool LoginRefused = false;
  // When the passing of time alone will make the OS refuse its logins (the account's
  // expiry date, the end of its password's maximum age), when that lies ahead.
  std::optional<std::chrono::sys_seconds> LoginRefusedFrom{};
  // A digest (SHA-256, in hex) of what the account files hold for the account beside
  // its name and uid: its home, its GECOS field and its password hash. An entry that
  // only got another uid keeps it; an entry that another person's took over (a rename
  // into the name, an account made again) does not. The hash itself never leaves the
  // back-end. Empty when unknown: then it matches nothing.
  std::string EntryDigest{};
  bool operator==(const PlatformUser&) const = default;
};

class PlatformAccountMgr {
 public:
  virtual ~PlatformAccountMgr() = default;

  // True when PAM accepts the pair (authentication, then account management). A right
  // password that account management reports as due for change counts as accepted: the
  // login then restricts the account to changing it (IsExpired tells). `client` is who
  // asks: its share of the checks that run and wait at once (kBusy beyond it).
  virtual AuthResult Auth(std::string_view name, std::string_view password, const CheckClient& client) const = 0;
  // Creates the account with its home, in the group, with the password (and the
  // nologin shell); a failure after the account was made removes it again.
  [[nodiscard]] virtual Result<PlatformUser> CreateUser(std::string_view name, std::string_view password,
                                                        bool nologin) const = 0;
  // Removes the account and its home.
  [[nodiscard]] virtual Status DeleteUser(std::string_view name) const = 0;
  // The group's members in the group's order; a member whose uid cannot be read is left out.
  [[nodiscard]] virtual Result<std::vector<PlatformUser>> GetAllUsers() const = 0;
  // The member of that name, as GetAllUsers would list it; "user %s not found".
  [[nodiscard]] virtual Result<PlatformUser> GetUser(std::string_view name) const = 0;
  // The first member with that uid, as GetAllUsers would list it; nullopt when none.
  [[nodiscard]] virtual Result<std::optional<PlatformUser>> GetUserByUid(int64_t uid) const = 0;
  // False also on any failure.
  virtual bool IsAdmin(std::string_view name) const = 0;
  // True when GetAllUsers would list the name; false also on any failure.
  virtual bool IsExist(std::string_view name) const = 0;
  // False also on any failure.
  virtual bool IsExpired(std::string_view name) const = 0;
  // True when the system's user database knows the name, member of the group or not.
  virtual bool HasAccount(std::string_view name) const = 0;
  // True when the system's user database has an account with that uid, member of the
  // group or not; true also when it cannot tell, so that a uid is taken for gone only
  // on a sure answer.
  virtual bool HasUid(int64_t uid) const = 0;
  [[nodiscard]] virtual Status UpdateUserNewPassword(std::string_view name, std::string_view password) const = 0;
};

}  // namespace orvel::edge::osi::account
