// A test stand-in for the OS account back-end: accounts held in memory, so the store's
// database logic is tested without root. Tests change `users` (the group's members in
// order; an account's EntryDigest stands for its home, GECOS and password hash, one
// text per person) and `outsiders` directly; `reads` counts the reads that would run
// tools (a listing, one account, an account test), and `on_read` runs at the end of
// each, once it has taken what it found (a test may hold a read there, with what it
// saw).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/account/interface.h"

namespace orvel::edge::account {

class FakePlatform : public osi::account::PlatformAccountMgr {
 public:
  using PlatformUser = osi::account::PlatformUser;

  mutable std::mutex mu;
  // Changed by the const operations, as the real system's state is.
  mutable std::vector<PlatformUser> users;
  mutable std::vector<std::string> passwords;  // "name:password", as chpasswd would get them
  std::vector<int64_t> outsiders;              // uids of the OS's accounts outside the group
  bool list_fails = false;
  bool delete_fails = false;      // userdel exits non-zero...
  bool delete_leaves_it = false;  // ...and the account is still there
  mutable int creates = 0;
  mutable int64_t next_uid = 1000;
  mutable std::atomic<int> reads{0};
  std::function<void()> on_read;  // set before the store is shared between threads

  void Read() const {
    ++reads;
    if (on_read) on_read();
  }

  osi::account::AuthResult Auth(std::string_view name, std::string_view password,
                                const osi::account::CheckClient& /*client*/) const override {
    std::lock_guard lock(mu);
    return std::find(passwords.begin(), passwords.end(), std::string(name) + ":" + std::string(password)) !=
                   passwords.end()
               ? osi::account::AuthResult::kAccepted
               : osi::account::AuthResult::kRefused;
  }
  Result<PlatformUser> CreateUser(std::string_view name, std::string_view password, bool) const override {
    std::lock_guard lock(mu);
    ++creates;
    for (const PlatformUser& u : users) {
      if (u.Name == name) return Fail(Error::New("exit status 9"));
    }
    PlatformUser u{next_uid, std::string(name), false, false,
                   std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    u.EntryDigest = "entry made at " + std::to_string(next_uid++);
    users.push_back(u);
    passwords.push_back(std::string(name) + ":" + std::string(password));
    return u;
  }
  Status DeleteUser(std::string_view name) const override {
    std::lock_guard lock(mu);
    if (delete_fails) {
      if (!delete_leaves_it) std::erase_if(users, [&](const PlatformUser& u) { return u.Name == name; });
      return Fail(Error::New("exit status 12"));
    }
    std::erase_if(users, [&](const PlatformUser& u) { return u.Name == name; });
    return {};
  }
  Result<std::vector<PlatformUser>> GetAllUsers() const override {
    Result<std::vector<PlatformUser>> r = [&]() -> Result<std::vector<PlatformUser>> {
      std::lock_guard lock(mu);
      if (list_fails) return Fail(Error::New("exit status 2"));
      return users;
    }();
    Read();
    return r;
  }
  Result<PlatformUser> GetUser(std::string_view name) const override {
    Result<PlatformUser> r = Lookup(name);
    Read();
    return r;
  }
  Result<PlatformUser> Lookup(std::string_view name) const {
    std::lock_guard lock(mu);
    if (list_fails) return Fail(Error::New("exit status 2"));
    for (const PlatformUser& u : users) {
      if (u.Name == name) return u;
    }
    return Fail(Errorf("user {} not found", name));
  }
  Result<std::optional<PlatformUser>> GetUserByUid(int64_t uid) const override {
    Result<std::optional<PlatformUser>> r = [&]() -> Result<std::optional<PlatformUser>> {
      std::lock_guard lock(mu);
      if (list_fails) return Fail(Error::New("exit status 2"));
      for (const PlatformUser& u : users) {
        if (u.Uid == uid) return std::optional<PlatformUser>(u);
      }
      return std::optional<PlatformUser>();
    }();
    Read();
    return r;
  }
  bool IsAdmin(std::string_view name) const override {
    auto u = GetUser(name);
    return u && u->IsAdmin;
  }
  bool IsExist(std::string_view name) const override { return GetUser(name).has_value(); }
  bool IsExpired(std::string_view name) const override {
    auto u = GetUser(name);
    return u && u->IsExpired;
  }
  bool HasAccount(std::string_view name) const override { return Lookup(name).has_value(); }
  bool HasUid(int64_t uid) const override {
    std::lock_guard lock(mu);
    return std::ranges::find(outsiders, uid) != outsiders.end() ||
           std::ranges::any_of(users, [&](const PlatformUser& u) { return u.Uid == uid; });
  }
  Status UpdateUserNewPassword(std::string_view name, std::string_view password) const override {
    std::lock_guard lock(mu);
    if (password == "refused") return Fail(Error::New("exit status 1"));
    std::erase_if(passwords, [&](const std::string& p) { return p.starts_with(std::string(name) + ":"); });
    passwords.push_back(std::string(name) + ":" + std::string(password));
    return {};
  }
};

}  // namespace orvel::edge::account
