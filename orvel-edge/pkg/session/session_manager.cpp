#include "orvel-edge/pkg/session/session_manager.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/jsonread.h"
#include "common/root.h"
#include "common/strings.h"
#include "common/uuid.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/pkg/account/account_db.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"

namespace orvel::edge::session {

namespace {

using std::chrono::floor;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

const edgef::Logger kLog("session");

// What a profile without API-token settings gets.
constexpr int64_t kDefaultExpirationDays = 30;
constexpr int64_t kDefaultMaxExpirationDays = 365;
// No setting reaches further than a century: the clock's arithmetic stays in range.
constexpr int64_t kCenturyDays = 36525;

const Error ErrStopEvent = Error::New("stop event");
const Error ErrInvalidIdleData = Error::New("invalid SessionManager pointer");

// --- RFC 3339 times as the API-token requests give them ---

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

Error CannotParse(std::string_view value, std::string_view rest, std::string_view element) {
  return Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(value), Quote(kRFC3339Layout), Quote(rest),
                Quote(element));
}

}  // namespace

Result<Micros> ParseTimeRFC3339(std::string_view value) {
  auto t = ParseRFC3339(value, {.comma_fraction = true});
  if (t) return Micros(t->seconds) + floor<microseconds>(t->fraction);
  const Rfc3339Fault& f = t.error();
  switch (f.kind) {
    case Rfc3339Fault::Kind::kLayout: return Fail(CannotParse(value, f.rest, f.element));
    case Rfc3339Fault::Kind::kRange: return Fail(Errorf("parsing time {}: {} out of range", Quote(value), f.element));
    case Rfc3339Fault::Kind::kExtra: break;
  }
  return Fail(Errorf("parsing time {}: extra text: {}", Quote(value), Quote(f.rest)));
}

// --- records ---

nlohmann::ordered_json ToJson(const Session& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["userId"] = s.UserID;
  j["userName"] = s.UserName;
  j["createdAt"] = TimeRFC3339(s.CreatedAt);
  j["lastAccessAt"] = TimeRFC3339(s.LastAccessAt);
  j["sourceIp"] = s.SourceIP;
  return j;
}

Status ReadJson(const nlohmann::json& v, ApiTokenEntry& out) {
  ApiTokenEntry e;
  JsonRecord r(v, "ApiTokenEntry");
  r.Field("name", e.Name)
      .Field("neverExpired", e.NeverExpired)
      .Field("expiresAt", e.ExpiresAt)
      .Field("permissions", e.Permissions);
  if (auto st = r.Finish(); !st) return st;
  out = std::move(e);
  return {};
}

// One live session; all of it belongs to the table's lock. Its claims are fixed at
// login and shared, so that a use copies them after the lock is released.
struct SessionManager::Record {
  Session s;
  std::shared_ptr<const SessionClaims> claims;  // what the token carries, read back from it
  schedule::Clock::time_point last_use{};  // the last use on the scheduler's clock
  bool admin = false;                      // an administrator's: never ended for a seat
  schedule::EventHandle event;
  uint64_t arm = 0;         // counts the armings; a check of an earlier one is stale
  int64_t armed_idle = 0;   // the idle time-out, in minutes, the event was armed with

  void NoteUse(SystemClock::time_point now) {
    s.LastAccessAt = floor<seconds>(now);
    last_use = schedule::Clock::now();
  }
};

// --- life ---

SessionManager::SessionManager(Options opts) : opts_(std::move(opts)) {
  if (opts_.secret_path.empty()) opts_.secret_path = RootPath(kJwtSecretPath);
  if (opts_.conf_path.empty()) opts_.conf_path = RootPath(kSessionsConfPath);
  if (opts_.profile == nullptr) opts_.profile = &edgef::defaultProfile();
  lookup_ = std::move(opts_.api_token_owner);
  defaults_ = DefaultsFromProfile(opts_.profile->authentication.sessionManager);
  next_cleaner_at_ = NowSeconds() + hours(24);
}

Result<std::unique_ptr<SessionManager>> SessionManager::Create(Options opts) {
  std::unique_ptr<SessionManager> sm(new SessionManager(std::move(opts)));
  sm->scheduler_ = schedule::Start(std::string(kSchedulerName));

  Result<std::string> serial;
  if (sm->opts_.serial_number) {
    serial = sm->opts_.serial_number();
  } else if (auto info = osi::deviceinfo::KRT3Provider().GetInfo()) {
    serial = info->serialNumber;
  } else {
    serial = Fail(info.error());
  }
  if (serial) {
    sm->serial_number_ = std::move(*serial);
  } else {
    kLog.Warn("failed to get the serial number: {}", serial.error());
  }

  // An empty secret signs nothing safely: it is replaced like a missing one.
  auto secret = file::ReadFile(sm->opts_.secret_path);
  if (secret && !secret->empty()) {
    sm->secret_ = std::move(*secret);
  } else {
    std::string fresh(kGeneratedSecretSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Fail(Errorf("failed to generate jwt secret: {}", buf));
    }
    // A failed write leaves the new secret to this run only.
    if (auto st = file::WriteFileAtomic(sm->opts_.secret_path, fresh, 0600); !st) {
      kLog.Warn("failed to save the jwt secret: {}", st.error());
    }
    sm->secret_ = std::move(fresh);
  }

  if (sm->secret_.size() == Ed25519Key::kSeedSize) {
    auto key = Ed25519Key::FromSeed(sm->secret_);
    if (!key) return Fail(key.error());
    sm->ed25519_ = std::move(*key);
    sm->method_ = SigningMethod::kEdDSA;
  }
  return sm;
}

SessionManager::~SessionManager() { schedule::Stop(scheduler_); }

void SessionManager::StopScheduler() { schedule::Stop(scheduler_); }

void SessionManager::SetApiTokenOwnerLookup(ApiTokenOwnerLookup lookup) {
  MutexLock lock(lookup_mu_);
  lookup_ = std::move(lookup);
}

// --- time ---

SessionManager::SystemClock::time_point SessionManager::Now() const {
  return opts_.now ? opts_.now() : SystemClock::now();
}

sys_seconds SessionManager::NowSeconds() const { return floor<seconds>(Now()); }

nanoseconds SessionManager::Minutes(int64_t n) const {
  const int64_t limit = kCenturyDays * 24 * 60;
  return opts_.minute * std::clamp<int64_t>(n, -limit, limit);
}

// --- tokens ---

Result<std::string> SessionManager::Sign(const SessionClaims& claims) const {
  const JwtKey key{.secret = secret_, .ed25519 = ed25519_ ? &*ed25519_ : nullptr};
  return SignJwt(method_, key, MarshalClaims(claims));
}

Result<SessionClaims> SessionManager::Verify(std::string_view token) {
  auto jwt = DecodeJwt(token);
  if (!jwt) return Fail(ErrTokenMalformed);
  auto claims = UnmarshalClaims(jwt->claims);
  if (!claims) return Fail(ErrTokenMalformed);

  // Only the method of the configured secret is accepted: a token under another method
  // was not issued here.
  auto method = SigningMethodByName(jwt->alg);
  if (!method || *method != method_) {
    if (method == SigningMethod::kEdDSA) {
      kLog.Debug("ed25519 public key not available");
    } else {
      kLog.Debug("unexpected signing method: {}", jwt->alg);
    }
    return Fail(ErrTokenUnverifiable);
  }
  const JwtKey key{.secret = secret_, .ed25519 = ed25519_ ? &*ed25519_ : nullptr};
  if (auto st = VerifyJwt(method_, key, *jwt); !st) return Fail(ErrTokenUnverifiable);

  const auto now = Now();
  if (claims->ExpiresAt && now >= *claims->ExpiresAt) {
    MutexLock lock(mu_);
    EndSessionOfToken(token);
    return Fail(ErrTokenExpired);
  }
  if (claims->NotBefore && now < *claims->NotBefore) return Fail(ErrTokenNotValidYet);
  return std::move(*claims);
}

Result<SessionClaims> SessionManager::Token2Claims(std::string_view token) {
  if (auto used = UseSession(token)) return std::move(*used);
  auto claims = Verify(token);
  if (!claims) return claims;
  // A session token that verifies but that no session holds: its session has ended.
  if (!claims->IsApiToken()) return Fail(ErrTokenUnverifiable);

  ApiTokenOwnerLookup lookup;
  {
    MutexLock lock(lookup_mu_);
    lookup = lookup_;
  }
  if (!lookup) return Fail(ErrTokenUnverifiable);
  auto owner = lookup(claims->UserID & ~kApiTokenUserBit);
  if (!owner) return Fail(ErrTokenUnverifiable);
  // By record id, so that a deleted token stays dead when a new one takes its name;
  // tokens issued without an id are known by their name.
  const bool by_id = !claims->ID.empty();
  auto held = std::ranges::find_if(owner->Tokens, [&](const ApiTokenRecord& t) {
    return by_id ? t.ID == claims->ID : t.Name == claims->Name;
  });
  if (held == owner->Tokens.end()) return Fail(ErrTokenRevoked);
  // A request acting with an API token is known by the record's id; without one it
  // would pass for a login session and escape every limit of its token.
  if (held->ID.empty()) return Fail(ErrTokenRevoked);
  // A token grants no more than its owner's roles still do.
  const std::unordered_set<std::string_view> granted(owner->Permissions.begin(), owner->Permissions.end());
  std::erase_if(claims->Permissions, [&](const std::string& p) { return !granted.contains(p); });
  // It acts as its owner: the name a token's creator chose is no account's name.
  claims->Name = owner->Name;
  claims->ID = held->ID;
  return claims;
}

Result<std::string> SessionManager::CreateApiTokenSession(int64_t user_id, ApiTokenEntry& entry,
                                                          const std::vector<std::string>& permissions) {
  const edgef::ApiTokenProfile& api = opts_.profile->apiToken;
  const int64_t max_days = api.maxExpirationDays > 0 ? std::min(api.maxExpirationDays, kCenturyDays)
                                                     : kDefaultMaxExpirationDays;
  const int64_t default_days = api.defaultExpirationDays > 0 ? std::min(api.defaultExpirationDays, kCenturyDays)
                                                             : kDefaultExpirationDays;
  const Micros now = floor<microseconds>(Now());
  Micros expiry;
  if (std::string_view text = TrimSpace(entry.ExpiresAt); !text.empty()) {
    auto t = ParseTimeRFC3339(text);
    if (!t) {
      std::fputs(fmt::format("parsing time failed, err: {}\n", t.error()).c_str(), stdout);
      std::fflush(stdout);
      return Fail(t.error());
    }
    if (*t > now + std::chrono::days(max_days)) {
      return Fail(Errorf("expiresAt cannot be more than {} days from now", max_days));
    }
    if (*t < now + hours(24)) return Fail(Error::New("expiresAt must be at least 1 day in the future (local time)"));
    expiry = *t;
  } else {
    expiry = now + std::chrono::days(default_days);
    entry.ExpiresAt = TimeRFC3339Local(floor<seconds>(expiry));
  }
  if (entry.ID.empty()) entry.ID = account::NewApiTokenID();

  SessionClaims claims;
  claims.UserID = user_id + kApiTokenUserBit;
  claims.Name = entry.Name;
  claims.Permissions = permissions;
  claims.ExpiresAt = floor<seconds>(expiry);
  claims.ID = entry.ID;
  return Sign(claims);
}

// --- sessions ---

Result<std::string> SessionManager::CreateSession(int64_t user_id, std::string_view user_name,
                                                  std::vector<std::string> permissions, std::string_view source_ip,
                                                  bool admin, std::optional<Session>* evicted) {
  const SessionConf conf = GetConfiguration();
  const sys_seconds now = NowSeconds();
  MutexLock lock(mu_);
  const auto total = static_cast<int64_t>(id2session_.size());
  if (now > next_cleaner_at_ || (conf.MaxCount > 0 && total >= conf.MaxCount)) {
    Purge(now, conf);
    next_cleaner_at_ = now + hours(24);
  }
  if (conf.MaxCountByUser > 0) {
    auto it = user2session_.find(user_id);
    if (it != user2session_.end() && static_cast<int64_t>(it->second.size()) >= conf.MaxCountByUser) {
      return Fail(ErrNoEmptySeat);
    }
  }
  // A full table: an administrator takes the seat of the non-administrator session
  // used least recently, so that sessions anyone can open never lock the device's
  // administrators out.
  std::string victim;
  if (conf.MaxCount > 0 && static_cast<int64_t>(id2session_.size()) >= conf.MaxCount) {
    if (!admin) return Fail(ErrNoEmptySeat);
    const Record* oldest = nullptr;
    for (const auto& [id, rec] : id2session_) {
      if (!rec->admin && (oldest == nullptr || rec->last_use < oldest->last_use)) oldest = rec.get();
    }
    if (oldest == nullptr) return Fail(ErrNoEmptySeat);
    victim = oldest->s.ID;
  }

  std::string id;
  do {
    id = "session-" + NewUUID();
  } while (id2session_.contains(id));

  SessionClaims claims;
  claims.UserID = user_id;
  claims.Name = std::string(user_name);
  claims.SessionID = id;
  claims.Permissions = std::move(permissions);
  claims.ExpiresAt = floor<seconds>(now + Minutes(conf.TimeoutMin));
  auto token = Sign(claims);
  if (!token) return token;
  // The claims as a verification of the token reads them (the encoder may have mended
  // a name that is not UTF-8): uses of the session return these.
  auto jwt = DecodeJwt(*token);
  if (!jwt) return Fail(jwt.error());
  auto kept = UnmarshalClaims(jwt->claims);
  if (!kept) return Fail(kept.error());

  auto rec = std::make_shared<Record>();
  rec->s = Session{.ID = id,
                   .Token = *token,
                   .UserID = user_id,
                   .UserName = std::string(user_name),
                   .CreatedAt = now,
                   .LastAccessAt = now,
                   .SourceIP = std::string(source_ip)};
  rec->claims = std::make_shared<const SessionClaims>(std::move(*kept));
  rec->admin = admin;
  rec->NoteUse(now);
  if (!victim.empty()) {
    std::optional<Session> ended = EndSession(victim);
    if (evicted != nullptr) *evicted = std::move(ended);
  }
  ArmIdleEvent(*rec, conf.IdleTimeoutMin,
               std::chrono::duration_cast<schedule::Duration>(Minutes(conf.IdleTimeoutMin)) + seconds(1));
  id2session_.emplace(id, rec);
  token2session_.emplace(rec->s.Token, rec);
  user2session_[user_id].insert(rec);
  return token;
}

std::optional<Result<SessionClaims>> SessionManager::UseSession(std::string_view token) {
  std::call_once(conf_once_, [this] { LoadConfiguration(); });
  const int64_t idle = idle_min_.load(std::memory_order_relaxed);
  const auto now = Now();
  std::shared_ptr<const SessionClaims> claims;
  {
    MutexLock lock(mu_);
    auto it = token2session_.find(token);
    if (it == token2session_.end()) return std::nullopt;
    Record& rec = *it->second;
    // The table holds only tokens signed here, compared by their exact text: the
    // signature is known good. A session whose user id reads as an API token's is
    // judged as the token says, as a full verification would.
    if (rec.claims->IsApiToken()) return std::nullopt;
    if (rec.claims->ExpiresAt && now >= *rec.claims->ExpiresAt) {
      EndSessionOfToken(token);
      return Fail(ErrTokenExpired);
    }
    if (rec.claims->NotBefore && now < *rec.claims->NotBefore) return Fail(ErrTokenNotValidYet);
    rec.NoteUse(now);
    if (rec.armed_idle != idle) {
      // The idle time-out changed since the session's check was armed: arm it anew with
      // the current one, as of this use.
      scheduler_->RemoveEvent(rec.event);
      ArmIdleEvent(rec, idle, std::chrono::duration_cast<schedule::Duration>(Minutes(idle)) + seconds(1));
    }
    claims = rec.claims;
  }
  return *claims;
}

void SessionManager::ArmIdleEvent(Record& rec, int64_t idle_min, schedule::Duration first_delay) {
  rec.event.reset();
  rec.armed_idle = idle_min;
  if (idle_min <= 0) return;
  const auto period = std::chrono::duration_cast<schedule::Duration>(Minutes(idle_min));
  rec.arm++;
  rec.event = scheduler_->AddEventPeriodily(
      first_delay, period,
      [this](const std::any& data) -> Status {
        const auto* idle = std::any_cast<IdleData>(&data);
        if (idle == nullptr) return Fail(ErrInvalidIdleData);
        return IdleCheck(*idle);
      },
      IdleData{rec.s.ID, rec.arm});
}

Status SessionManager::IdleCheck(const IdleData& data) {
  std::shared_ptr<const SessionConf> conf = conf_.load();
  const int64_t idle = conf ? conf->IdleTimeoutMin : defaults_.IdleTimeoutMin;
  MutexLock lock(mu_);
  auto it = id2session_.find(data.session_id);
  // A check armed before the session's last re-arming has been replaced by a newer one.
  if (it == id2session_.end() || it->second->arm != data.arm) return Fail(ErrInvalidIdleData);
  Record& rec = *it->second;
  // Uses do not touch the scheduler: a check that finds the session used since it was
  // armed moves itself to one idle span and a second after the last use, where that
  // use would have put it, and this event ends.
  const auto period = std::chrono::duration_cast<schedule::Duration>(Minutes(rec.armed_idle));
  const schedule::Clock::time_point due = rec.last_use + period + seconds(1);
  const schedule::Clock::time_point steady_now = schedule::Clock::now();
  if (due > steady_now) {
    ArmIdleEvent(rec, rec.armed_idle, due - steady_now);
    return Fail(ErrStopEvent);
  }
  if (rec.s.LastAccessAt < Now() - Minutes(idle)) {
    EndSession(data.session_id);
    return Fail(ErrStopEvent);
  }
  return {};
}

std::optional<Session> SessionManager::EndSession(std::string_view id) {
  auto it = id2session_.find(id);
  if (it == id2session_.end()) return std::nullopt;  // "session id not found"
  RecordPtr rec = it->second;
  if (auto u = user2session_.find(rec->s.UserID); u != user2session_.end()) {
    u->second.erase(rec);
    if (u->second.empty()) user2session_.erase(u);
  }
  scheduler_->RemoveEvent(rec->event);
  token2session_.erase(rec->s.Token);
  id2session_.erase(it);
  return rec->s;
}

void SessionManager::EndSessionOfToken(std::string_view token) {
  if (auto it = token2session_.find(token); it != token2session_.end()) {
    const std::string id = it->second->s.ID;
    EndSession(id);
  }
}

void SessionManager::Purge(sys_seconds now, const SessionConf& conf) {
  const auto oldest = now - Minutes(conf.TimeoutMin);
  std::vector<std::string> expired;
  for (const auto& [id, rec] : id2session_) {
    if (rec->s.CreatedAt < oldest) expired.push_back(id);
  }
  for (const std::string& id : expired) EndSession(id);
}

void SessionManager::RevokeToken(std::string_view token) {
  MutexLock lock(mu_);
  EndSessionOfToken(token);
}

std::optional<Session> SessionManager::RevokeSession(std::string_view id) {
  MutexLock lock(mu_);
  return EndSession(id);
}

std::vector<Session> SessionManager::RevokeSessionByUser(int64_t user_id) {
  MutexLock lock(mu_);
  std::vector<Session> ended;
  auto it = user2session_.find(user_id);
  if (it == user2session_.end()) return ended;
  std::vector<std::string> ids;
  for (const RecordPtr& rec : it->second) ids.push_back(rec->s.ID);
  for (const std::string& id : ids) {
    if (auto s = EndSession(id)) ended.push_back(std::move(*s));
  }
  return ended;
}

std::vector<Session> SessionManager::RevokeSessionsBeyond(int64_t user_id, std::string_view user_name,
                                                          const std::vector<std::string>& allowed) {
  const std::unordered_set<std::string_view> granted(allowed.begin(), allowed.end());
  MutexLock lock(mu_);
  std::vector<Session> ended;
  auto it = user2session_.find(user_id);
  if (it == user2session_.end()) return ended;
  std::vector<std::string> ids;
  for (const RecordPtr& rec : it->second) {
    if (rec->s.UserName != user_name ||
        !std::ranges::all_of(rec->claims->Permissions, [&](const std::string& p) { return granted.contains(p); })) {
      ids.push_back(rec->s.ID);
    }
  }
  for (const std::string& id : ids) {
    if (auto s = EndSession(id)) ended.push_back(std::move(*s));
  }
  return ended;
}

std::optional<Session> SessionManager::GetSession(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = id2session_.find(id);
  if (it == id2session_.end()) return std::nullopt;
  return it->second->s;
}

std::optional<Session> SessionManager::GetLiveSession(std::string_view id) const {
  const auto now = Now();
  MutexLock lock(mu_);
  auto it = id2session_.find(id);
  if (it == id2session_.end()) return std::nullopt;
  // A token past its expiry ends its session at its next use; without one, the session
  // stays in the table until a purge, but it has ended all the same.
  const Record& rec = *it->second;
  if (rec.claims->ExpiresAt && now >= *rec.claims->ExpiresAt) return std::nullopt;
  return rec.s;
}

std::optional<Session> SessionManager::GetSessionByToken(std::string_view token) const {
  MutexLock lock(mu_);
  auto it = token2session_.find(token);
  if (it == token2session_.end()) return std::nullopt;
  return it->second->s;
}

std::vector<Session> SessionManager::GetSessionByUser(int64_t user_id) const {
  MutexLock lock(mu_);
  std::vector<Session> out;
  if (user_id == -1) {
    out.reserve(id2session_.size());
    for (const auto& [id, rec] : id2session_) out.push_back(rec->s);
    return out;
  }
  if (auto it = user2session_.find(user_id); it != user2session_.end()) {
    for (const RecordPtr& rec : it->second) out.push_back(rec->s);
  }
  return out;
}

// --- configuration ---

void SessionManager::StoreConfiguration(const SessionConf& c) {
  conf_.store(std::make_shared<const SessionConf>(c));
  idle_min_.store(c.IdleTimeoutMin, std::memory_order_relaxed);
}

SessionConf SessionManager::GetConfiguration() {
  std::call_once(conf_once_, [this] { LoadConfiguration(); });
  return *conf_.load();
}

void SessionManager::LoadConfiguration() {
  SessionConf conf = defaults_;
  if (auto stored = LoadSessionConf(opts_.conf_path)) {
    conf = *stored;
    // The total is the device's own limit, set by its profile: a stored one never outlives
    // a profile that changed it.
    conf.MaxCount = defaults_.MaxCount;
  }
  if (conf.TimeoutMin > 0) {
    MutexLock lock(mu_);
    next_cleaner_at_ = floor<seconds>(NowSeconds() + Minutes(conf.TimeoutMin));
  }
  StoreConfiguration(conf);
}

Status SessionManager::SetConfiguration(SessionConf c) {
  if (auto st = Validate(c); !st) return st;
  (void)GetConfiguration();  // loads the file first, so a later first use can't overwrite these
  MutexLock lock(conf_write_mu_);
  c.MaxCount = defaults_.MaxCount;  // the profile's, whatever was given
  StoreConfiguration(c);
  if (auto st = SaveSessionConf(opts_.conf_path, c); !st) {
    kLog.Error("Failed to save config: {}", st.error());
    return Fail(ErrSaveConfiguration);
  }
  return {};
}

void SessionManager::Initialize() { (void)SetConfiguration(GetConfiguration()); }

// --- the process's manager ---

namespace {

std::atomic<SessionManager*> g_manager{nullptr};

// What the process's account store knows of an API token's owner: the token records
// the account holds and the permission ids its roles grant, read anew for each check.
// An owner whom the OS no longer lets log in (locked, expired) has none to use.
Result<ApiTokenOwner> OwnerFromAccountStore(int64_t user_id) {
  account::AccountDb& store = account::GetAccountSourceDb();
  if (!store.MayLogIn(user_id)) return Fail(Errorf("the OS refuses the logins of user {}", user_id));
  auto user = store.GetUserByID(user_id);
  if (!user) return Fail(user.error());
  ApiTokenOwner owner;
  owner.Name = user->Name.value_or("");
  for (const account::ApiToken& t : user->Tokens) owner.Tokens.push_back({.ID = t.ID, .Name = t.Name});
  std::unordered_set<std::string_view> seen;
  for (const account::Role& role : user->Roles) {
    for (const std::string& id : role.PermissionsBody) {
      if (seen.insert(id).second) owner.Permissions.push_back(id);
    }
  }
  return owner;
}

}  // namespace

SessionManager& GetDefSM() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The account store is opened only when the first API token is checked.
    auto sm = SessionManager::Create({.api_token_owner = OwnerFromAccountStore});
    if (!sm) kLog.Fatal("{}", sm.error());
    g_manager.store(sm->release());  // lives to the end of the process
  });
  return *g_manager.load();
}

void StopDefSMScheduler() {
  if (SessionManager* sm = g_manager.load()) sm->StopScheduler();
}

}  // namespace orvel::edge::session
