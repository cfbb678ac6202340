#include "orvel-edge/pkg/session/session_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text_forms.h"
#include "common/testing/testing.h"
#include "orvel-edge/pkg/session/pyjwt_testing.h"

namespace orvel::edge::session {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A clock the test moves by hand.
class FakeClock {
 public:
  // Starts now, on a whole second.
  FakeClock()
      : ns_(std::chrono::floor<std::chrono::seconds>(system_clock::now()).time_since_epoch() /
            system_clock::duration(1)) {}
  system_clock::time_point Now() const { return system_clock::time_point(system_clock::duration(ns_.load())); }
  void Advance(system_clock::duration d) { ns_ += d.count(); }

 private:
  std::atomic<system_clock::rep> ns_;
};

class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManagerTest() {
    profile_.authentication.sessionManager = {.timeoutMin = 60, .maxCount = 32, .maxCountByUser = 4,
                                              .idleTimeoutMin = 30};
    profile_.apiToken = {.defaultExpirationDays = 30, .maxExpirationDays = 90};
    // The daemon's start makes the secret's directory.
    std::filesystem::create_directories(dir_ / "security");
  }

  // A manager over this test's files; `real_time` leaves the fake clock out.
  std::unique_ptr<SessionManager> Make(bool real_time = false, std::chrono::nanoseconds minute = 1min) {
    SessionManager::Options opts{.secret_path = secret_path_,
                                 .conf_path = conf_path_,
                                 .profile = &profile_,
                                 .minute = minute,
                                 .serial_number = [] { return Result<std::string>("TQX0001"); },
                                 .api_token_owner = [this](int64_t id) { return Owner(id); }};
    if (!real_time) opts.now = [this] { return clock_.Now(); };
    auto sm = SessionManager::Create(std::move(opts));
    if (!sm) ADD_FAILURE() << sm.error().message();
    return sm ? std::move(*sm) : nullptr;
  }

  Result<ApiTokenOwner> Owner(int64_t id) {
    std::lock_guard lock(owners_mu_);
    auto it = owners_.find(id);
    if (it == owners_.end()) return Fail(Error::New("record not found"));
    return it->second;
  }
  void SetOwner(int64_t id, ApiTokenOwner o) {
    std::lock_guard lock(owners_mu_);
    owners_[id] = std::move(o);
  }

  // The token's payload as the JSON text it carries.
  static std::string PayloadText(const std::string& token) {
    const size_t d1 = token.find('.'), d2 = token.rfind('.');
    return Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1)).value_or("?");
  }

  testutil::ScratchDir dir_{"session_test"};
  std::string secret_path_ = dir_ / "security/jwt.secret";
  std::string conf_path_ = dir_ / "data/account/sessions.json";
  edgef::Profile profile_;
  FakeClock clock_;
  std::mutex owners_mu_;
  std::map<int64_t, ApiTokenOwner> owners_;
};

TEST_F(SessionManagerTest, TheSecretFileChoosesTheSigningMethod) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    SigningMethod want;
    bool replaced;
  } cases[] = {
      {std::string(32, 's'), SigningMethod::kEdDSA, false},
      {std::string(31, 's'), SigningMethod::kHS512, false},
      {std::string(64, 's'), SigningMethod::kHS512, false},
      {std::nullopt, SigningMethod::kEdDSA, true},
      {std::string(), SigningMethod::kEdDSA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? std::to_string(c.file->size()) + " bytes" : "no file");
    std::filesystem::remove(secret_path_);
    if (c.file) testutil::WriteFile(secret_path_, *c.file, 0600);
    auto sm = Make();
    ASSERT_TRUE(sm);
    EXPECT_EQ(sm->signingMethod(), c.want);
    EXPECT_EQ(sm->serialNumber(), "TQX0001");
    auto token = sm->CreateSession(1000, "alice", {}, "10.0.0.5");
    ASSERT_TRUE(token);
    EXPECT_EQ(DecodeJwt(*token)->alg, SigningMethodName(c.want));
    const std::string stored = testutil::ReadFile(secret_path_);
    if (c.replaced) {
      EXPECT_EQ(stored.size(), 32u);
      struct stat st {};
      ASSERT_EQ(::stat(secret_path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // The stored secret is the one that signed, and the next manager keeps it.
      auto key = Ed25519Key::FromSeed(stored);
      ASSERT_TRUE(key);
      EXPECT_TRUE(VerifyJwt(SigningMethod::kEdDSA, {.ed25519 = &*key}, *DecodeJwt(*token)));
      auto again = Make();
      EXPECT_EQ(testutil::ReadFile(secret_path_), stored);
    } else {
      EXPECT_EQ(stored, *c.file);
    }
  }
}

TEST_F(SessionManagerTest, TokensVerifyIndependently) {
  struct Case {
    std::string secret;
    std::string alg;
  } cases[] = {{std::string("0123456789abcdef0123456789abcdef"), "EdDSA"},
               {std::string("0123456789abcdef0123456789abcde"), "HS512"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    testutil::WriteFile(secret_path_, c.secret, 0600);
    auto sm = Make(/*real_time=*/true);
    ASSERT_TRUE(sm);
    auto token = sm->CreateSession(1000, "alice", {"NET_RW", "SYS_R"}, "10.0.0.5");
    ASSERT_TRUE(token);
    auto session = sm->GetSessionByToken(*token);
    ASSERT_TRUE(session);
    const int64_t exp = (session->CreatedAt + 60min).time_since_epoch().count();
    EXPECT_EQ(PayloadText(*token), fmt::format(R"({{"UserID":1000,"Name":"alice","SessionID":"{}",)"
                                               R"("Permissions":["NET_RW","SYS_R"],"exp":{}}})",
                                               session->ID, exp));
    auto checked = pyjwt::PyJwt({"verify", *token, c.alg, pyjwt::Hex(c.secret)});
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, fmt::format(R"({{"claims": {{"Name": "alice", "Permissions": ["NET_RW", "SYS_R"], )"
                                       R"("SessionID": "{}", "UserID": 1000, "exp": {}}}, )"
                                       R"("header": {{"alg": "{}", "typ": "JWT"}}}})",
                                       session->ID, exp, c.alg));
  }
}

TEST_F(SessionManagerTest, OnlyTheConfiguredMethodIsAccepted) {
  const std::string seed(32, 'k');
  testutil::WriteFile(secret_path_, seed, 0600);
  auto sm = Make();
  ASSERT_TRUE(sm);
  auto good = sm->CreateSession(1000, "alice", {"NET_RW"}, "");
  ASSERT_TRUE(good);
  // The same claims under the HMAC methods keyed with the secret's bytes.
  const std::string payload = PayloadText(*good);
  for (SigningMethod m : {SigningMethod::kHS256, SigningMethod::kHS384, SigningMethod::kHS512}) {
    auto forged = SignJwt(m, {.secret = seed}, payload);
    ASSERT_TRUE(forged);
    auto r = sm->Token2Claims(*forged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "couldn't handle this token");
  }
  // "alg":"none" and a header without any.
  const std::string body = Base64UrlEncode(payload);
  for (const std::string& t : {Base64UrlEncode(R"({"alg":"none"})") + "." + body + ".",
                               Base64UrlEncode(R"({"typ":"JWT"})") + "." + body + "."}) {
    EXPECT_TRUE(sm->Token2Claims(t).error().Is(ErrTokenUnverifiable)) << t;
  }
  EXPECT_TRUE(sm->Token2Claims(*good));

  // An EdDSA token while the secret is not an Ed25519 seed.
  testutil::WriteFile(secret_path_, std::string(31, 'k'), 0600);
  auto hs = Make();
  auto ed = Ed25519Key::FromSeed(seed);
  auto ed_token = SignJwt(SigningMethod::kEdDSA, {.ed25519 = &*ed}, payload);
  EXPECT_EQ(hs->Token2Claims(*ed_token).error().message(), "couldn't handle this token");
}

TEST_F(SessionManagerTest, VerificationErrors) {
  testutil::WriteFile(secret_path_, std::string(31, 'k'), 0600);
  auto sm = Make();
  ASSERT_TRUE(sm);
  const std::string secret = testutil::ReadFile(secret_path_);
  auto sign = [&](const std::string& payload) { return *SignJwt(SigningMethod::kHS512, {.secret = secret}, payload); };
  const int64_t now = std::chrono::floor<std::chrono::seconds>(clock_.Now()).time_since_epoch().count();

  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {"not.a token", "that's not even a token"},
      {"abc", "that's not even a token"},
      {sign(R"({"UserID":"1000"})"), "that's not even a token"},
      {sign(fmt::format(R"({{"UserID":1,"exp":{}}})", now - 1)), "token is expired"},
      {sign(fmt::format(R"({{"UserID":1,"exp":{}}})", now)), "token is expired"},
      {sign(fmt::format(R"({{"UserID":1,"exp":{},"nbf":{}}})", now + 600, now + 60)), "token not active yet"},
      // A well-signed token of no session.
      {sign(fmt::format(R"({{"UserID":1,"exp":{}}})", now + 600)), "couldn't handle this token"},
      // Bit 30 buys nothing: no part of the system issues such tokens.
      {sign(fmt::format(R"({{"UserID":{},"exp":{}}})", 0x40000000 | 5, now + 600)), "couldn't handle this token"},
  };
  for (const Case& c : cases) {
    auto r = sm->Token2Claims(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.want) << c.token;
  }
}

TEST_F(SessionManagerTest, RevokedAndExpiredTokens) {
  auto sm = Make();
  ASSERT_TRUE(sm);
  auto a = sm->CreateSession(1000, "alice", {"NET_RW"}, "10.0.0.5");
  auto b = sm->CreateSession(1000, "alice", {"NET_RW"}, "10.0.0.6");
  ASSERT_TRUE(a && b);

  auto claims = sm->Token2Claims(*a);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, 1000);
  EXPECT_EQ(claims->Name, "alice");
  EXPECT_THAT(claims->Permissions, ElementsAre("NET_RW"));
  EXPECT_EQ(claims->SessionID, sm->GetSessionByToken(*a)->ID);

  sm->RevokeToken(*a);
  EXPECT_EQ(sm->Token2Claims(*a).error().message(), "couldn't handle this token");
  EXPECT_FALSE(sm->GetSessionByToken(*a));

  // Past the absolute lifetime the token fails as expired and its session ends.
  clock_.Advance(60min);
  ASSERT_TRUE(sm->GetSessionByToken(*b));
  auto r = sm->Token2Claims(*b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTokenExpired));
  EXPECT_FALSE(sm->GetSessionByToken(*b));
  EXPECT_THAT(sm->GetSessionByUser(-1), IsEmpty());
}

TEST_F(SessionManagerTest, UseMovesLastAccess) {
  auto sm = Make();
  auto token = sm->CreateSession(7, "bob", {}, "10.0.0.9");
  ASSERT_TRUE(token);
  const Session before = *sm->GetSessionByToken(*token);
  EXPECT_EQ(before.CreatedAt, before.LastAccessAt);
  clock_.Advance(95s);
  ASSERT_TRUE(sm->Token2Claims(*token));
  const Session after = *sm->GetSession(before.ID);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.LastAccessAt, before.LastAccessAt + 95s);
}

TEST_F(SessionManagerTest, LimitsPerUserAndInTotal) {
  profile_.authentication.sessionManager.maxCountByUser = 1;
  auto sm = Make();
  ASSERT_TRUE(sm->CreateSession(1, "u1", {}, ""));
  auto second = sm->CreateSession(1, "u1", {}, "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "no empty seat");
  // Others still get in, up to the total of 32.
  for (int64_t u = 2; u <= 32; ++u) ASSERT_TRUE(sm->CreateSession(u, "u", {}, "")) << u;
  EXPECT_TRUE(sm->CreateSession(33, "u", {}, "").error().Is(ErrNoEmptySeat));
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 32u);

  // Nothing is evicted while every session is within its lifetime...
  clock_.Advance(59min);
  EXPECT_TRUE(sm->CreateSession(33, "u", {}, "").error().Is(ErrNoEmptySeat));
  // ... and a full table purges the expired ones first.
  clock_.Advance(2min);
  auto t = sm->CreateSession(33, "u", {}, "");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 1u);
}

TEST_F(SessionManagerTest, AnAdministratorTakesTheSeatOfTheLeastRecentlyUsedSession) {
  auto sm = Make();
  std::vector<std::string> tokens;  // users 1..31 ordinary, 32 an administrator
  for (int64_t u = 1; u <= 32; ++u) {
    auto t = sm->CreateSession(u, "u" + std::to_string(u), {}, "", /*admin=*/u == 32);
    ASSERT_TRUE(t) << u;
    tokens.push_back(*t);
  }
  // User 1's session is used again; user 2's is now the least recently used.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(sm->Token2Claims(tokens[0]));

  std::optional<Session> evicted;
  EXPECT_TRUE(sm->CreateSession(40, "viewer", {}, "", false, &evicted).error().Is(ErrNoEmptySeat));
  EXPECT_FALSE(evicted);
  auto admin = sm->CreateSession(41, "root", {}, "", true, &evicted);
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->UserID, 2);
  EXPECT_EQ(evicted->UserName, "u2");
  EXPECT_TRUE(sm->Token2Claims(tokens[1]).error().Is(ErrTokenUnverifiable));
  EXPECT_TRUE(sm->Token2Claims(tokens[0]));
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 32u);

  // Administrators' sessions are never taken: a table full of them refuses.
  for (int64_t u = 3; u <= 31; ++u) sm->RevokeSessionByUser(u);
  sm->RevokeSessionByUser(1);
  for (int64_t u = 100; u < 130; ++u) ASSERT_TRUE(sm->CreateSession(u, "root", {}, "", true)) << u;
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 32u);
  evicted.reset();
  EXPECT_TRUE(sm->CreateSession(200, "root", {}, "", true, &evicted).error().Is(ErrNoEmptySeat));
  EXPECT_FALSE(evicted);
}

TEST_F(SessionManagerTest, SessionsBeyondTheRightsLeftEnd) {
  auto sm = Make();
  auto wide = sm->CreateSession(7, "op", {"NET_RW", "SYS_RW"}, "");
  auto narrow = sm->CreateSession(7, "op", {"NET_RW"}, "");
  auto none = sm->CreateSession(7, "op", {}, "");
  auto other = sm->CreateSession(8, "op2", {"NET_RW", "SYS_RW"}, "");
  ASSERT_TRUE(wide && narrow && none && other);

  // Rights kept or gained end nothing.
  EXPECT_THAT(sm->RevokeSessionsBeyond(7, "op", {"NET_RW", "SYS_RW", "AUDIT_R"}), IsEmpty());
  auto ended = sm->RevokeSessionsBeyond(7, "op", {"NET_RW"});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(sm->Token2Claims(*wide).error().Is(ErrTokenUnverifiable));
  EXPECT_TRUE(sm->Token2Claims(*narrow));
  EXPECT_TRUE(sm->Token2Claims(*none));
  EXPECT_TRUE(sm->Token2Claims(*other)) << "another user's session";
  EXPECT_EQ(sm->RevokeSessionsBeyond(7, "op", {}).size(), 1u);
  EXPECT_THAT(sm->RevokeSessionsBeyond(9, "op", {}), IsEmpty());
}

// A uid that now names another account (the OS renamed it) keeps none of the sessions
// opened under the old name, whatever they carry; those of the new name stay.
TEST_F(SessionManagerTest, SessionsOfAnotherNameUnderTheUidEnd) {
  auto sm = Make();
  auto old_wide = sm->CreateSession(7, "op", {"NET_RW"}, "");
  auto old_none = sm->CreateSession(7, "op", {}, "");
  auto renamed = sm->CreateSession(7, "op2", {"NET_RW"}, "");
  ASSERT_TRUE(old_wide && old_none && renamed);

  auto ended = sm->RevokeSessionsBeyond(7, "op2", {"NET_RW"});
  EXPECT_EQ(ended.size(), 2u);
  for (const Session& s : ended) EXPECT_EQ(s.UserName, "op");
  EXPECT_TRUE(sm->Token2Claims(*old_wide).error().Is(ErrTokenUnverifiable));
  EXPECT_TRUE(sm->Token2Claims(*old_none).error().Is(ErrTokenUnverifiable));
  EXPECT_TRUE(sm->Token2Claims(*renamed));
}

TEST_F(SessionManagerTest, PurgesRunOneLifetimeAfterLoadingThenDaily) {
  auto sm = Make();
  auto count = [&] { return sm->GetSessionByUser(-1).size(); };
  ASSERT_TRUE(sm->CreateSession(1, "u1", {}, ""));
  clock_.Advance(59min);
  ASSERT_TRUE(sm->CreateSession(2, "u2", {}, ""));
  EXPECT_EQ(count(), 2u);
  clock_.Advance(2min);  // one lifetime after the configuration was loaded: u1 goes
  ASSERT_TRUE(sm->CreateSession(3, "u3", {}, ""));
  EXPECT_EQ(count(), 2u);
  clock_.Advance(60min);  // u2 has expired, but the next purge is a day away
  ASSERT_TRUE(sm->CreateSession(4, "u4", {}, ""));
  EXPECT_EQ(count(), 3u);
  clock_.Advance(24h);
  ASSERT_TRUE(sm->CreateSession(5, "u5", {}, ""));
  EXPECT_EQ(count(), 1u);
}

// What a live stream asks of its session: whether it lives. The question is no use of
// it, and a session whose token has expired has ended, though no use has removed it yet.
TEST_F(SessionManagerTest, ALiveSessionLookUpNotesNoUseAndSeesTheLifetimeEnd) {
  auto sm = Make();
  auto token = sm->CreateSession(7, "bob", {}, "10.0.0.9");
  ASSERT_TRUE(token);
  const Session before = *sm->GetSessionByToken(*token);
  clock_.Advance(95s);
  auto live = sm->GetLiveSession(before.ID);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->UserID, 7);
  EXPECT_EQ(live->LastAccessAt, before.LastAccessAt);
  EXPECT_EQ(sm->GetSession(before.ID)->LastAccessAt, before.LastAccessAt);
  EXPECT_FALSE(sm->GetLiveSession("session-unknown"));

  clock_.Advance(60min - 95s - 1s);
  EXPECT_TRUE(sm->GetLiveSession(before.ID)) << "a second before the token's expiry";
  clock_.Advance(1s);
  EXPECT_FALSE(sm->GetLiveSession(before.ID));
  EXPECT_TRUE(sm->RevokeSession(before.ID));
  EXPECT_FALSE(sm->GetLiveSession(before.ID));
}

// A session looked up only as a stream's does (never used) ends at its idle time-out.
TEST_F(SessionManagerTest, ASessionOnlyLookedUpEndsWhenIdle) {
  profile_.authentication.sessionManager.idleTimeoutMin = 1;
  auto sm = Make(/*real_time=*/true, 200ms);  // the check comes 1.2 s after the login
  auto token = sm->CreateSession(1, "watcher", {}, "");
  ASSERT_TRUE(token);
  const std::string id = sm->GetSessionByToken(*token)->ID;
  EXPECT_TRUE(testutil::WaitFor([&] { return !sm->GetLiveSession(id); }, 10s));
  EXPECT_EQ(sm->Token2Claims(*token).error().message(), "couldn't handle this token");
}

TEST_F(SessionManagerTest, AnIdleSessionEnds) {
  profile_.authentication.sessionManager.idleTimeoutMin = 1;
  // One "minute" is a second: the first idle check comes two seconds after the login.
  auto sm = Make(/*real_time=*/true, 1s);
  auto idle = sm->CreateSession(1, "idle", {}, "");
  auto used = sm->CreateSession(2, "used", {}, "");
  ASSERT_TRUE(idle && used);
  const std::string idle_id = sm->GetSessionByToken(*idle)->ID;
  const std::string used_id = sm->GetSessionByToken(*used)->ID;
  const auto start = std::chrono::steady_clock::now();
  // The used session is used all along (each use re-arms its check, due 2 s later), the
  // idle one never: only the idle one ends at the first deadline, however late this
  // thread runs.
  bool used_lives = true;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        used_lives = used_lives && sm->Token2Claims(*used).has_value();
        return !sm->GetSession(idle_id);
      },
      10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_TRUE(used_lives && sm->GetSession(used_id)) << "the used session outlives the first deadline";
  ASSERT_TRUE(testutil::WaitFor([&] { return !sm->GetSession(used_id); }, 10s));
  EXPECT_EQ(sm->Token2Claims(*used).error().message(), "couldn't handle this token");
}

// Uses do not re-arm the idle check one by one: the check, when due, moves itself past
// the last use. A session in use outlives many idle spans and still ends one span and a
// second after its last use.
TEST_F(SessionManagerTest, AnIdleCheckFollowsTheLastUse) {
  profile_.authentication.sessionManager.idleTimeoutMin = 1;
  auto sm = Make(/*real_time=*/true, 200ms);  // checks come 1.2 s after the last use
  auto token = sm->CreateSession(1, "busy", {}, "");
  ASSERT_TRUE(token);
  const std::string id = sm->GetSessionByToken(*token)->ID;
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {  // 3 s of use, past two idle checks
    std::this_thread::sleep_for(300ms);
    last = std::chrono::steady_clock::now();
    ASSERT_TRUE(sm->Token2Claims(*token)) << i;
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return !sm->GetSession(id); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - last, 1200ms);
  EXPECT_EQ(sm->Token2Claims(*token).error().message(), "couldn't handle this token");
}

// A new idle time-out reaches a session at its next use, as the check is armed anew then.
TEST_F(SessionManagerTest, ANewIdleTimeoutAppliesFromTheNextUse) {
  profile_.authentication.sessionManager.idleTimeoutMin = 30;
  auto sm = Make(/*real_time=*/true, 100ms);  // first check 4 s after the login
  auto token = sm->CreateSession(1, "u", {}, "");
  ASSERT_TRUE(token);
  const std::string id = sm->GetSessionByToken(*token)->ID;
  ASSERT_TRUE(sm->SetConfiguration({60, 32, 4, 1}));
  const auto used = std::chrono::steady_clock::now();
  ASSERT_TRUE(sm->Token2Claims(*token));  // its check now comes 1.1 s after this use
  ASSERT_TRUE(testutil::WaitFor([&] { return !sm->GetSession(id); }, 2500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - used, 1100ms);
}

TEST_F(SessionManagerTest, AnEndedSessionsTokenIsRefused) {
  auto sm = Make();
  const std::function<void(const std::string& token)> ends[] = {
      [&](const std::string& token) { sm->RevokeToken(token); },
      [&](const std::string& token) { sm->RevokeSession(sm->GetSessionByToken(token)->ID); },
      [&](const std::string&) { EXPECT_EQ(sm->RevokeSessionByUser(1000).size(), 1u); },
  };
  for (const auto& end : ends) {
    auto token = sm->CreateSession(1000, "alice", {"NET_RW"}, "");
    ASSERT_TRUE(token);
    ASSERT_TRUE(sm->Token2Claims(*token));
    end(*token);
    auto r = sm->Token2Claims(*token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "couldn't handle this token");
    EXPECT_THAT(sm->GetSessionByUser(-1), IsEmpty());
  }
}

// Only the exact text of an issued token opens its session: a token signed with the
// device's own secret that carries the same session's claims, but was not issued, does
// not; neither does another spelling of the issued token.
TEST_F(SessionManagerTest, OnlyAnIssuedTokenOpensItsSession) {
  struct Case {
    std::string secret;
    SigningMethod method;
  } cases[] = {{std::string(32, 's'), SigningMethod::kEdDSA}, {std::string(31, 's'), SigningMethod::kHS512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(SigningMethodName(c.method));
    testutil::WriteFile(secret_path_, c.secret, 0600);
    auto sm = Make();
    ASSERT_TRUE(sm);
    auto token = sm->CreateSession(1000, "alice", {"NET_R"}, "");
    ASSERT_TRUE(token);
    auto ed = Ed25519Key::FromSeed(std::string(32, 's'));
    const JwtKey key{.secret = c.secret, .ed25519 = &*ed};
    auto sign = [&](const std::string& payload) { return *SignJwt(c.method, key, payload); };
    const std::string payload = PayloadText(*token);
    ASSERT_EQ(sign(payload), *token) << "signing is deterministic";

    // The signature's last character carries 4 unused bits: flipping one spells the same
    // signature otherwise.
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string other_spelling = *token;
    other_spelling.back() = kAlphabet[kAlphabet.find(other_spelling.back()) ^ 1];
    ASSERT_EQ(DecodeJwt(other_spelling)->signature, DecodeJwt(*token)->signature);
    std::string more = payload;
    more.replace(more.find(R"(["NET_R"])"), 9, R"(["NET_R","NET_RW"])");

    struct Variant {
      std::string token;
      std::string want;
    } variants[] = {
        {sign(" " + payload), "couldn't handle this token"},   // the same claims, signed here
        {sign(more), "couldn't handle this token"},            // more permissions, signed here
        {other_spelling, "couldn't handle this token"},        // a valid signature, other text
        {*token + "=", "that's not even a token"},
        {" " + *token, "that's not even a token"},
    };
    for (const Variant& v : variants) {
      auto r = sm->Token2Claims(v.token);
      ASSERT_FALSE(r) << v.token;
      EXPECT_EQ(r.error().message(), v.want) << v.token;
    }
    auto claims = sm->Token2Claims(*token);
    ASSERT_TRUE(claims);
    EXPECT_THAT(claims->Permissions, ElementsAre("NET_R"));
  }
}

TEST_F(SessionManagerTest, RevokeAndList) {
  auto sm = Make();
  auto a1 = sm->CreateSession(1, "a", {}, "10.0.0.1");
  auto a2 = sm->CreateSession(1, "a", {}, "10.0.0.2");
  auto b1 = sm->CreateSession(2, "b", {}, "10.0.0.3");
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_THAT(sm->RevokeSessionByUser(3), IsEmpty());
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 3u);
  std::vector<std::string> ips;
  for (const Session& s : sm->GetSessionByUser(1)) ips.push_back(s.SourceIP);
  EXPECT_THAT(ips, UnorderedElementsAre("10.0.0.1", "10.0.0.2"));

  const std::string b_id = sm->GetSessionByToken(*b1)->ID;
  sm->RevokeSession(b_id);
  sm->RevokeSession(b_id);  // gone already: nothing
  EXPECT_FALSE(sm->GetSession(b_id));
  EXPECT_THAT(sm->GetSessionByUser(2), IsEmpty());

  auto ended = sm->RevokeSessionByUser(1);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_THAT(sm->GetSessionByUser(-1), IsEmpty());
  EXPECT_TRUE(sm->Token2Claims(*a1).error().Is(ErrTokenUnverifiable));
  // A user whose sessions all ended can log in again up to the limit.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(sm->CreateSession(1, "a", {}, ""));
}

TEST_F(SessionManagerTest, SessionJson) {
  Session s{.ID = "session-1",
            .Token = "secret token",
            .UserID = 1000,
            .UserName = "alice",
            .CreatedAt = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 9h + 7min,
            .LastAccessAt = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 10h,
            .SourceIP = "10.0.0.5"};
  EXPECT_EQ(ToJson(s).dump(), R"({"id":"session-1","userId":1000,"userName":"alice",)"
                              R"("createdAt":"2024-03-05T09:07:00Z","lastAccessAt":"2024-03-05T10:00:00Z",)"
                              R"("sourceIp":"10.0.0.5"})");
}

TEST_F(SessionManagerTest, ApiTokens) {
  testutil::ScopedEnv tz("TZ", "UTC");
  auto sm = Make();
  ASSERT_TRUE(sm);
  SetOwner(1000, {.Tokens = {}, .Permissions = {"NET_RW", "SYS_R"}});

  ApiTokenEntry entry{.Name = "ci", .Permissions = {"NET_RW", "SYS_R"}};
  auto token = sm->CreateApiTokenSession(1000, entry, entry.Permissions);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(entry.ExpiresAt, TimeRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()) + 30 * 24h));
  ASSERT_EQ(entry.ID.rfind("api-token-", 0), 0u);
  EXPECT_EQ(entry.ID.size(), 10u + 36u);
  EXPECT_THAT(sm->GetSessionByUser(-1), IsEmpty()) << "an API token opens no session";
  EXPECT_EQ(PayloadText(*token),
            fmt::format(R"({{"UserID":{},"Name":"ci","SessionID":"","Permissions":["NET_RW","SYS_R"],"exp":{},)"
                        R"("jti":"{}"}})",
                        1000 + 0x80000000LL,
                        (std::chrono::floor<std::chrono::seconds>(clock_.Now()) + 30 * 24h).time_since_epoch().count(),
                        entry.ID));

  // Not yet recorded: refused.
  EXPECT_EQ(sm->Token2Claims(*token).error().message(), "token revoken");
  SetOwner(1000, {.Tokens = {{entry.ID, "ci"}}, .Permissions = {"NET_RW", "SYS_R"}, .Name = "alice"});
  auto claims = sm->Token2Claims(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, 1000 + 0x80000000LL);
  EXPECT_THAT(claims->Permissions, ElementsAre("NET_RW", "SYS_R"));
  // It acts as its owner, whatever its creator named it.
  EXPECT_EQ(claims->Name, "alice");
  EXPECT_EQ(claims->ID, entry.ID);

  // The owner's roles narrow what the token grants.
  SetOwner(1000, {.Tokens = {{entry.ID, "ci"}}, .Permissions = {"SYS_R", "AUDIT_R"}});
  EXPECT_THAT(sm->Token2Claims(*token)->Permissions, ElementsAre("SYS_R"));

  // Deleted, then a new token takes the name: the old one stays dead.
  SetOwner(1000, {.Tokens = {}, .Permissions = {"SYS_R"}});
  EXPECT_TRUE(sm->Token2Claims(*token).error().Is(ErrTokenRevoked));
  SetOwner(1000, {.Tokens = {{"api-token-new", "ci"}}, .Permissions = {"SYS_R"}});
  EXPECT_TRUE(sm->Token2Claims(*token).error().Is(ErrTokenRevoked));

  // A token issued without a record id is known by its name.
  const std::string secret = testutil::ReadFile(secret_path_);
  auto key = Ed25519Key::FromSeed(secret);
  auto legacy = SignJwt(SigningMethod::kEdDSA, {.ed25519 = &*key},
                        fmt::format(R"({{"UserID":{},"Name":"ci","SessionID":"","Permissions":["SYS_R"],"exp":{}}})",
                                    1000 + 0x80000000LL,
                                    (std::chrono::floor<std::chrono::seconds>(clock_.Now()) + 48h).time_since_epoch().count()));
  ASSERT_TRUE(legacy);
  SetOwner(1000, {.Tokens = {{"api-token-new", "ci"}}, .Permissions = {"SYS_R"}, .Name = "alice"});
  auto legacy_claims = sm->Token2Claims(*legacy);
  ASSERT_TRUE(legacy_claims);
  EXPECT_EQ(legacy_claims->ID, "api-token-new") << "the record it matched by name";
  EXPECT_EQ(legacy_claims->Name, "alice");
  // A record without an id admits nothing: the request would pass for a login session.
  SetOwner(1000, {.Tokens = {{"", "ci"}}, .Permissions = {"SYS_R"}, .Name = "alice"});
  EXPECT_TRUE(sm->Token2Claims(*legacy).error().Is(ErrTokenRevoked));

  // An owner that can't be read, and a manager without the account store.
  owners_.clear();
  EXPECT_TRUE(sm->Token2Claims(*token).error().Is(ErrTokenUnverifiable));
  sm->SetApiTokenOwnerLookup(nullptr);
  EXPECT_TRUE(sm->Token2Claims(*legacy).error().Is(ErrTokenUnverifiable));

  // Its expiry, like a session token's.
  SetOwner(1000, {.Tokens = {{entry.ID, "ci"}}, .Permissions = {"SYS_R"}});
  sm->SetApiTokenOwnerLookup([this](int64_t id) { return Owner(id); });
  ASSERT_TRUE(sm->Token2Claims(*token));
  clock_.Advance(30 * 24h);
  EXPECT_TRUE(sm->Token2Claims(*token).error().Is(ErrTokenExpired));
}

TEST_F(SessionManagerTest, ApiTokenExpiry) {
  profile_.apiToken.maxExpirationDays = 2;
  auto sm = Make();
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  struct Case {
    std::string expires_at;
    std::string error;  // empty: accepted
  } cases[] = {
      {TimeRFC3339(now + 23h), "expiresAt must be at least 1 day in the future (local time)"},
      {TimeRFC3339(now + 24h), ""},
      {TimeRFC3339(now + 25h, 2h), ""},
      {"  " + TimeRFC3339(now + 25h) + " ", ""},
      {TimeRFC3339(now + 48h), ""},
      {TimeRFC3339(now + 48h + 1s), "expiresAt cannot be more than 2 days from now"},
      {"tomorrow", R"(parsing time "tomorrow" as "2006-01-02T15:04:05Z07:00": cannot parse "tomorrow" as "2006")"},
      {"2030-01-02 10:00:00Z",
       R"(parsing time "2030-01-02 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {"2030-13-02T10:00:00Z", R"(parsing time "2030-13-02T10:00:00Z": month out of range)"},
      {"2030-02-30T10:00:00Z", R"(parsing time "2030-02-30T10:00:00Z": day out of range)"},
      {"2030-01-02T10:00:00", R"(parsing time "2030-01-02T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2030-01-02T10:00:00Zx", R"(parsing time "2030-01-02T10:00:00Zx": extra text: "x")"},
  };
  for (const Case& c : cases) {
    ApiTokenEntry entry{.Name = "t", .ExpiresAt = c.expires_at, .Permissions = {"SYS_R"}};
    auto token = sm->CreateApiTokenSession(5, entry, entry.Permissions);
    if (c.error.empty()) {
      EXPECT_TRUE(token) << c.expires_at << ": " << token.error().message();
      EXPECT_EQ(entry.ExpiresAt, c.expires_at) << "a given expiry is kept as given";
    } else {
      ASSERT_FALSE(token) << c.expires_at;
      EXPECT_EQ(token.error().message(), c.error);
    }
  }
  // The fraction of a second counts toward the bounds, and "exp" drops it.
  ApiTokenEntry entry{.Name = "t", .ExpiresAt = TimeRFC3339(now + 30h).insert(19, ".75"), .Permissions = {}};
  auto token = sm->CreateApiTokenSession(5, entry, {});
  ASSERT_TRUE(token);
  EXPECT_EQ(UnmarshalClaims(DecodeJwt(*token)->claims)->ExpiresAt, now + 30h);
}

TEST(ParseTimeRFC3339, Forms) {
  const Micros t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 9h + 7min;
  EXPECT_EQ(ParseTimeRFC3339("2024-03-05T09:07:00Z"), t);
  EXPECT_EQ(ParseTimeRFC3339("2024-03-05T10:07:00.5+01:00"), t + 500ms);
  EXPECT_EQ(ParseTimeRFC3339("2024-03-05T04:37:00,25-04:30"), t + 250ms);
  EXPECT_EQ(ParseTimeRFC3339("9999-12-31T23:59:59Z"),
            std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) + 23h + 59min + 59s);
  EXPECT_EQ(ParseTimeRFC3339("2024-03-05T09:07:00+24:00").error().message(),
            R"(parsing time "2024-03-05T09:07:00+24:00" as "2006-01-02T15:04:05Z07:00": cannot parse "+24:00" as "Z07:00")");
  EXPECT_EQ(ParseTimeRFC3339("2024-03-05T24:00:00Z").error().message(),
            R"(parsing time "2024-03-05T24:00:00Z": hour out of range)");
}

TEST_F(SessionManagerTest, ApiTokenEntryJson) {
  ApiTokenEntry e;
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(
                           R"({"name":"ci","neverExpired":true,"expiresAt":"","permissions":["A"],"id":"forged"})"),
                       e));
  EXPECT_EQ(e.Name, "ci");
  EXPECT_TRUE(e.NeverExpired);
  EXPECT_THAT(e.Permissions, ElementsAre("A"));
  EXPECT_EQ(e.ID, "") << "the record id is never taken from a request";
  auto st = ReadJson(nlohmann::json::parse(R"({"name":5})"), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot read a number into field ApiTokenEntry.name (a text)");
}

// A token's claims of the wrong type name the claim; times must be numbers of seconds.
TEST(UnmarshalClaimsTest, WrongTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"exp":"2030-01-01"})", "json: cannot read a text into field SessionClaims.exp (a number)"},
      {R"({"iat":true})", "json: cannot read true/false into field SessionClaims.iat (a number)"},
      {R"({"exp":1e300})", "json: exp out of range"},
      {R"({"UserID":"1"})", "json: cannot read a text into field SessionClaims.UserID (a whole number)"},
      {R"({"aud":5})", "json: aud must be a text or a list of texts"},
      {R"([1])", "json: cannot read an array into an object"},
  };
  for (const auto& [payload, error] : cases) {
    auto c = UnmarshalClaims(nlohmann::json::parse(payload));
    ASSERT_FALSE(c) << payload;
    EXPECT_EQ(c.error().message(), error) << payload;
  }
}

TEST(SessionConf, DefaultsFromProfile) {
  struct Case {
    edgef::SessionManager profile;
    SessionConf want;
  } cases[] = {
      {{}, {480, 64, 8, 30}},
      {{.timeoutMin = 120, .maxCount = 100, .maxCountByUser = 2, .idleTimeoutMin = 15}, {120, 100, 2, 15}},
      {{.timeoutMin = 5, .maxCount = 5000, .maxCountByUser = -1, .idleTimeoutMin = 99999}, {60, 1024, 8, 1440}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultsFromProfile(c.profile), c.want);
    EXPECT_TRUE(Validate(DefaultsFromProfile(c.profile)));
  }
}

// The shipped profile's values are used as they stand.
TEST(SessionConf, TheShippedProfileIsWithinBounds) {
  const char* src = std::getenv("ORVEL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const edgef::Profile p =
      edgef::ParseProfile(testutil::ReadFile(std::string(src) + "/packaging/profile/default.yaml"));
  const edgef::SessionManager& sm = p.authentication.sessionManager;
  const SessionConf raw{sm.timeoutMin, sm.maxCount, sm.maxCountByUser, sm.idleTimeoutMin};
  EXPECT_TRUE(Validate(raw));
  EXPECT_EQ(DefaultsFromProfile(sm), raw);
  EXPECT_GT(p.apiToken.defaultExpirationDays, 0);
  EXPECT_GE(p.apiToken.maxExpirationDays, p.apiToken.defaultExpirationDays);
}

TEST_F(SessionManagerTest, ConfigurationFile) {
  struct Case {
    std::optional<std::string> file;
    SessionConf want;
  } cases[] = {
      {std::nullopt, {60, 32, 4, 30}},
      // A stored total is always replaced by the profile's.
      {R"({"timeoutMin":120,"maxCount":500,"maxCountByUser":2,"idleTimeoutMin":10})", {120, 32, 2, 10}},
      {R"({"TIMEOUTMIN":120,"maxCount":32,"maxCountByUser":2,"idleTimeoutMin":10,"x":1})", {120, 32, 2, 10}},
      {R"({"timeoutMin":120,"maxCount":32,"maxCountByUser":2})", {60, 32, 4, 30}},
      {R"({"timeoutMin":59,"maxCount":32,"maxCountByUser":2,"idleTimeoutMin":10})", {60, 32, 4, 30}},
      {R"({"timeoutMin":"120","maxCount":32,"maxCountByUser":2,"idleTimeoutMin":10})", {60, 32, 4, 30}},
      {"not json", {60, 32, 4, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    std::filesystem::remove(conf_path_);
    if (c.file) testutil::WriteFile(conf_path_, *c.file);
    auto sm = Make();
    EXPECT_EQ(sm->GetConfiguration(), c.want);
    EXPECT_EQ(sm->GetDefaultConfiguration(), (SessionConf{60, 32, 4, 30}));
  }

  // Initialize writes the configuration in force back, compact, mode 0600.
  std::filesystem::remove_all(dir_ / "data");
  auto sm = Make();
  sm->Initialize();
  EXPECT_EQ(testutil::ReadFile(conf_path_),
            R"({"timeoutMin":60,"maxCount":32,"maxCountByUser":4,"idleTimeoutMin":30})");
  struct stat st {};
  ASSERT_EQ(::stat(conf_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "data/account").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SessionManagerTest, SetConfiguration) {
  auto sm = Make();
  auto st = sm->SetConfiguration({59, 32, 33, 30});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Key: 'SessionConf.TimeoutMin' Error:Field validation for 'TimeoutMin' failed on the 'min' tag\n"
            "Key: 'SessionConf.MaxCountByUser' Error:Field validation for 'MaxCountByUser' failed on the 'max' tag");
  EXPECT_EQ(sm->GetConfiguration(), (SessionConf{60, 32, 4, 30}));

  // The given maxCount is checked, then replaced by the profile's, in force and on file.
  EXPECT_FALSE(sm->SetConfiguration({120, 5, 2, 10}));
  ASSERT_TRUE(sm->SetConfiguration({120, 100, 2, 10}));
  EXPECT_EQ(sm->GetConfiguration(), (SessionConf{120, 32, 2, 10}));
  EXPECT_EQ(testutil::ReadFile(conf_path_),
            R"({"timeoutMin":120,"maxCount":32,"maxCountByUser":2,"idleTimeoutMin":10})");
  EXPECT_EQ(Make()->GetConfiguration(), (SessionConf{120, 32, 2, 10}));
  // New values apply to new sessions.
  auto token = sm->CreateSession(1, "a", {}, "");
  EXPECT_EQ(*UnmarshalClaims(DecodeJwt(*token)->claims)->ExpiresAt,
            std::chrono::floor<std::chrono::seconds>(clock_.Now()) + 120min);

  // A file that can't be written: an error, and the values apply all the same.
  std::filesystem::remove(conf_path_);
  std::filesystem::create_directory(conf_path_);
  st = sm->SetConfiguration({240, 32, 3, 20});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to save the configuration");
  EXPECT_TRUE(st.error().Is(ErrSaveConfiguration));
  EXPECT_EQ(sm->GetConfiguration(), (SessionConf{240, 32, 3, 20}));
}

// Logins, requests, revokes and idle checks from many threads at once.
TEST_F(SessionManagerTest, ConcurrentUse) {
  profile_.authentication.sessionManager.idleTimeoutMin = 1;
  profile_.authentication.sessionManager.maxCountByUser = 32;
  auto sm = Make(/*real_time=*/true, 20ms);
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto token = sm->CreateSession(t, "u", {"P"}, "");
        if (!token) continue;  // a full table is a fine answer here
        if (!sm->Token2Claims(*token) && sm->GetSessionByToken(*token)) failures++;
        if (i % 3 == 0) sm->RevokeToken(*token);
        if (i % 7 == 0) sm->RevokeSessionByUser(t);
        (void)sm->GetSessionByUser(-1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return sm->GetSessionByUser(-1).empty(); }, 10s));
}

}  // namespace
}  // namespace orvel::edge::session
