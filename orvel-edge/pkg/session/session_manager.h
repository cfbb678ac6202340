// The session manager: the daemon's one table of login sessions, and the issuer and
// verifier of its bearer tokens. A login asks it for a session and gets a signed token;
// the authentication gate hands every request's token to Token2Claims, which verifies
// it, refreshes the session's idle timer and returns the claims. The same signer issues
// API tokens, which open no session and are checked against their owner's records.
//
//   SessionManager& sm = GetDefSM();
//   Result<std::string> token = sm.CreateSession(1000, "alice", {"NET_RW"}, "10.0.0.5");
//   Result<SessionClaims> claims = sm.Token2Claims(*token);   // ErrTokenExpired, ...
//   sm.RevokeToken(*token);
//
// Tokens are JSON Web Tokens signed with the secret file "jwt.secret": EdDSA when it
// holds exactly 32 bytes (an Ed25519 seed), HS512 keyed with its bytes otherwise. A token
// is accepted only under the method of the configured secret. Sessions live in memory
// only; each has an idle check on the timer scheduler "sessionScheduler" that ends it
// after the idle time-out.
//
// API tokens: the account store answers, through the seam ApiTokenOwnerLookup, which
// token records the owner holds and which permission ids the owner's roles grant now
// (an owner whose logins the OS refuses holds none that works).
// A token is matched by its record id (its "jti"; the name for tokens issued without
// one), and its permissions are those it was issued with that the roles still grant. A
// record without an id admits no token (the account store gives every record one).
// An API token acts as its owner: its verified claims name the owner's account (the
// token's own name is free text its creator chose) and carry the matched record's id.
//
// Limits: a user's sessions are capped by maxCountByUser, all sessions by maxCount. An
// administrator's login is never refused by the total: when the table is full, the
// least recently used session of a non-administrator ends to make room (the caller
// learns which, to record it); only a table full of administrators' sessions refuses.
//
// Every request's token passes through Token2Claims, so its common case is cheap: a
// session token is found by its exact text in the table, which holds only tokens this
// process signed, so it needs no signature check (its claims were kept when it was
// issued; only their expiry is tested). A use only notes the time: the session's idle
// check, when it comes due, moves itself to one idle span (and a second) after the last
// use, so a session still ends about a second after the idle span without use. Tokens
// not in the table (API tokens, forgeries, ended sessions) are verified in full.
//
// Thread safety: every operation may be called from any thread. One mutex guards the
// session table (a use holds it for a look-up and two stores); the configuration is
// replaced atomically. No call leaves the manager (account look-up, file write) while
// the table's mutex is held, except the scheduler's requests, which never wait on the
// manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/mutex.h"
#include "orvel-edge/internal/schedule/schedule.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/session/claims.h"
#include "orvel-edge/pkg/session/configuration.h"
#include "orvel-edge/pkg/session/jwt.h"

namespace orvel::edge::session {

inline constexpr std::string_view kJwtSecretPath = "/var/lib/orvel-edge/security/jwt.secret";
inline constexpr std::string_view kSchedulerName = "sessionScheduler";
inline constexpr size_t kGeneratedSecretSize = 32;

inline const Error ErrNoEmptySeat = Error::New("no empty seat");
inline const Error ErrTokenExpired = Error::New("token is expired");
inline const Error ErrTokenNotValidYet = Error::New("token not active yet");
inline const Error ErrTokenMalformed = Error::New("that's not even a token");
inline const Error ErrTokenUnverifiable = Error::New("couldn't handle this token");
inline const Error ErrTokenRevoked = Error::New("token revoken");
inline const Error ErrSaveConfiguration = Error::New("failed to save the configuration");

// One login session. Copies leave the manager; the idle event stays inside.
struct Session {
  std::string ID;     // "session-" + a random UUID
  std::string Token;  // the issued bearer token; never printed
  int64_t UserID = 0;
  std::string UserName;
  std::chrono::sys_seconds CreatedAt{};
  std::chrono::sys_seconds LastAccessAt{};
  std::string SourceIP;
};

// {"id", "userId", "userName", "createdAt", "lastAccessAt", "sourceIp"}; times in UTC as
// RFC 3339 with whole seconds.
nlohmann::ordered_json ToJson(const Session& s);

// The request for an API token.
struct ApiTokenEntry {
  std::string Name{};                      // "name"
  bool NeverExpired = false;                // "neverExpired"; accepted, read by nothing
  std::string ExpiresAt{};                  // "expiresAt", RFC 3339; empty: the default lifetime
  std::vector<std::string> Permissions{};  // "permissions"
  // The record id the token is issued for (carried in its "jti"); not read from JSON.
  // CreateApiTokenSession fills in a fresh "api-token-" + UUID when it is empty.
  std::string ID{};
};

// Reads a request body; the message of a failure is the decoder's.
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ApiTokenEntry& out);

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// An RFC 3339 time ("2024-03-05T09:07:00Z", "2024-03-05T10:07:00.5+01:00"), as API-token
// requests and records give it. Failures read as the clients print them:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`,
// `parsing time "2024-13-01T00:00:00Z": month out of range`.
[[nodiscard]] Result<Micros> ParseTimeRFC3339(std::string_view value);

// What the account store knows of an API token's owner (the seam to that store).
struct ApiTokenRecord {
  std::string ID{};
  std::string Name{};
};
struct ApiTokenOwner {
  std::vector<ApiTokenRecord> Tokens{};     // the API token records the account holds now
  std::vector<std::string> Permissions{};   // the permission ids its roles grant now
  std::string Name{};                       // the account's name
};
// Looks an account up by id; an error when it cannot be read.
using ApiTokenOwnerLookup = std::function<Result<ApiTokenOwner>(int64_t user_id)>;

class SessionManager {
 public:
  using SystemClock = std::chrono::system_clock;

  struct Options {
    std::string secret_path{};  // empty: RootPath(kJwtSecretPath)
    std::string conf_path{};    // empty: RootPath(kSessionsConfPath)
    // The profile read for the session defaults and API-token days; null: the process's.
    const edgef::Profile* profile = nullptr;
    // The length of one "minute" of the settings (tests shorten it).
    std::chrono::nanoseconds minute = std::chrono::minutes(1);
    // The current time; null: the system clock. Idle checks are armed on the scheduler's
    // own steady clock whatever this says.
    std::function<SystemClock::time_point()> now{};
    // The device's serial number; null: asked of the device information service.
    std::function<Result<std::string>()> serial_number{};
    ApiTokenOwnerLookup api_token_owner{};  // may also be set later
  };

  // Reads or makes the secret and starts the scheduler. Fails only when no secret can be
  // had ("failed to generate jwt secret: <cause>").
  [[nodiscard]] static Result<std::unique_ptr<SessionManager>> Create(Options opts);
  ~SessionManager();  // stops the scheduler, then forgets every session
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // A new session and its token; ErrNoEmptySeat when a limit is reached. An `admin`'s
  // session is not refused by the total limit while a non-administrator's session can
  // end instead: the least recently used one ends, and its copy goes to `evicted`.
  [[nodiscard]] Result<std::string> CreateSession(int64_t user_id, std::string_view user_name,
                                                  std::vector<std::string> permissions, std::string_view source_ip,
                                                  bool admin = false, std::optional<Session>* evicted = nullptr)
      ORVEL_EXCLUDES(mu_);

  // The verified claims of `token`; for a session token also refreshes its session. For
  // an API token, Name is its owner's account name, ID its record's id and Permissions
  // those that the owner's roles still grant.
  // Errors: ErrTokenMalformed, ErrTokenExpired (its session ended), ErrTokenNotValidYet,
  // ErrTokenUnverifiable, ErrTokenRevoked (an API token whose record is gone).
  [[nodiscard]] Result<SessionClaims> Token2Claims(std::string_view token) ORVEL_EXCLUDES(mu_, lookup_mu_);

  void RevokeToken(std::string_view token) ORVEL_EXCLUDES(mu_);
  // Ends the session `id`; its copy, or nullopt when no session has that id.
  std::optional<Session> RevokeSession(std::string_view id) ORVEL_EXCLUDES(mu_);
  std::vector<Session> RevokeSessionByUser(int64_t user_id) ORVEL_EXCLUDES(mu_);
  // Ends the user's sessions whose token carries a permission id outside `allowed` (the
  // rights the account has lost since they began), or that were opened for an account
  // of another name than `user_name` (the uid has passed to another account since), and
  // returns their copies.
  std::vector<Session> RevokeSessionsBeyond(int64_t user_id, std::string_view user_name,
                                            const std::vector<std::string>& allowed) ORVEL_EXCLUDES(mu_);

  std::optional<Session> GetSession(std::string_view id) const ORVEL_EXCLUDES(mu_);
  // The session `id` while it lives: in the table and its token not expired. Notes no
  // use (a live stream in it is no activity of its user), so its idle time runs on.
  std::optional<Session> GetLiveSession(std::string_view id) const ORVEL_EXCLUDES(mu_);
  // The session that holds `token`, without verifying it.
  std::optional<Session> GetSessionByToken(std::string_view token) const ORVEL_EXCLUDES(mu_);
  // The user's sessions; -1: every session. In no particular order.
  std::vector<Session> GetSessionByUser(int64_t user_id) const ORVEL_EXCLUDES(mu_);

  // An API token for the owner `user_id`. Checks or defaults the entry's expiry (filling
  // in ExpiresAt when empty, in the process's local zone) and its record id.
  [[nodiscard]] Result<std::string> CreateApiTokenSession(int64_t user_id, ApiTokenEntry& entry,
                                                          const std::vector<std::string>& permissions);

  SessionConf GetConfiguration() ORVEL_EXCLUDES(mu_);
  // Validates all four fields, stores them with MaxCount replaced by the profile's, and
  // writes sessions.json (whose other values, when valid, replace the profile's at the
  // next start); ErrSaveConfiguration when the file can't be written (the values apply in
  // memory all the same).
  [[nodiscard]] Status SetConfiguration(SessionConf c) ORVEL_EXCLUDES(mu_, conf_write_mu_);
  // The profile's four values, made usable (DefaultsFromProfile).
  SessionConf GetDefaultConfiguration() const { return defaults_; }
  // Stores the current configuration again, so a loaded file is validated and written.
  void Initialize() ORVEL_EXCLUDES(mu_, conf_write_mu_);

  void SetApiTokenOwnerLookup(ApiTokenOwnerLookup lookup) ORVEL_EXCLUDES(lookup_mu_);

  // Ends the idle checks for good (the authentication service's stop).
  void StopScheduler();

  const std::string& serialNumber() const { return serial_number_; }
  SigningMethod signingMethod() const { return method_; }

 private:
  struct Record;
  using RecordPtr = std::shared_ptr<Record>;
  struct IdleData {
    std::string session_id;
    uint64_t arm = 0;  // which arming of the session's check this run belongs to
  };
  struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  explicit SessionManager(Options opts);

  SystemClock::time_point Now() const;
  std::chrono::sys_seconds NowSeconds() const;
  std::chrono::nanoseconds Minutes(int64_t n) const;
  [[nodiscard]] Result<std::string> Sign(const SessionClaims& claims) const;
  [[nodiscard]] Result<SessionClaims> Verify(std::string_view token) ORVEL_EXCLUDES(mu_);
  void LoadConfiguration() ORVEL_EXCLUDES(mu_);  // once, by conf_once_
  void StoreConfiguration(const SessionConf& c);
  // A use of the session that holds `token`: its claims, or nothing when no session
  // holds it (the token is then verified in full).
  std::optional<Result<SessionClaims>> UseSession(std::string_view token) ORVEL_EXCLUDES(mu_);

  // Table operations.
  void ArmIdleEvent(Record& rec, int64_t idle_min, schedule::Duration first_delay) ORVEL_REQUIRES(mu_);
  std::optional<Session> EndSession(std::string_view id) ORVEL_REQUIRES(mu_);
  void EndSessionOfToken(std::string_view token) ORVEL_REQUIRES(mu_);
  void Purge(std::chrono::sys_seconds now, const SessionConf& conf) ORVEL_REQUIRES(mu_);
  // The scheduler's idle check of a session; takes mu_.
  Status IdleCheck(const IdleData& data) ORVEL_EXCLUDES(mu_);

  Options opts_;
  SessionConf defaults_;
  std::string serial_number_;
  std::string secret_;
  std::optional<Ed25519Key> ed25519_;
  SigningMethod method_ = SigningMethod::kHS512;
  std::shared_ptr<schedule::SchContext> scheduler_;

  std::once_flag conf_once_;
  Mutex conf_write_mu_;  // one writer of the configuration and its file at a time
  std::atomic<std::shared_ptr<const SessionConf>> conf_;
  // conf_'s IdleTimeoutMin, read by every use without the shared pointer's lock.
  std::atomic<int64_t> idle_min_{0};

  Mutex lookup_mu_;
  ApiTokenOwnerLookup lookup_ ORVEL_GUARDED_BY(lookup_mu_);

  mutable Mutex mu_;  // also guards the records the maps hold
  std::chrono::sys_seconds next_cleaner_at_ ORVEL_GUARDED_BY(mu_){};
  std::unordered_map<std::string, RecordPtr, TransparentHash, std::equal_to<>> id2session_ ORVEL_GUARDED_BY(mu_);
  // Keys view the records' own token text.
  std::unordered_map<std::string_view, RecordPtr, TransparentHash> token2session_ ORVEL_GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::unordered_set<RecordPtr>> user2session_ ORVEL_GUARDED_BY(mu_);
};

// The process-wide manager, made on first call (several threads asking at once get one),
// with the process's account store (account::GetAccountSourceDb) as the judge of API
// tokens. A failure to get a secret stops the daemon.
SessionManager& GetDefSM();
// Stops the process-wide manager's scheduler when the manager exists.
void StopDefSMScheduler();

}  // namespace orvel::edge::session
