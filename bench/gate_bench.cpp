// The authorisation of one request without sockets: Token2Claims of a session token
// (EdDSA and HS512 secrets, from 1 to 16 threads on one session and on a session per
// thread), the token's signature check alone, and the whole gate (token taken from the
// header, claims, permission tree, answer headers) as the subrequest route runs it.
//
//   build-release/bin/gate_bench --benchmark_filter=Gate
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orvel-edge/internal/permtree/permtree.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/middleware/gate.h"
#include "orvel-edge/pkg/session/jwt.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel::edge;

// An administrator's permission ids: as many as the default roles grant.
std::vector<std::string> AdminPermissions() {
  std::vector<std::string> ids;
  for (const char* area : {"AUDIT", "AUTH", "CERT", "CONTAINER", "DEVICE", "DIO", "FIREWALL", "GPS", "INFO",
                           "IPSEC", "KEYS", "LOG", "MODEM", "NETWORK", "NTP", "OPENVPN", "PROXY", "ROUTE",
                           "SECURITY", "SERIAL", "SESSION", "SYSTEM", "TIME", "USER", "WIFI"}) {
    ids.push_back(fmt::format("{}_RW", area));
  }
  return ids;
}

// A session manager over a secret of `secret_size` bytes, with sessions for 16 users.
struct Fixture {
  explicit Fixture(size_t secret_size) {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp != nullptr ? tmp : "/tmp") / fmt::format("gate-bench-{}-{}", ::getpid(), secret_size);
    fs::create_directories(dir);
    {
      std::string secret(secret_size, 'k');
      for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>('a' + i % 26);
      FILE* f = std::fopen((dir / "jwt.secret").c_str(), "wb");
      std::fwrite(secret.data(), 1, secret.size(), f);
      std::fclose(f);
    }
    profile.authentication.sessionManager = {.timeoutMin = 480, .maxCount = 64, .maxCountByUser = 8,
                                             .idleTimeoutMin = 30};
    auto made = session::SessionManager::Create({.secret_path = dir / "jwt.secret",
                                                 .conf_path = dir / "sessions.json",
                                                 .profile = &profile,
                                                 .serial_number = [] { return orvel::Result<std::string>("B"); }});
    if (!made) std::abort();
    sm = std::move(*made);
    for (int u = 0; u < 16; ++u) {
      auto t = sm->CreateSession(1000 + u, fmt::format("user{}", u), AdminPermissions(), "127.0.0.1");
      if (!t) std::abort();
      tokens.push_back(*t);
    }
    tree.AddPermissioRule("/api/v1/auth", "*", "rw");
    for (const std::string& id : AdminPermissions()) tree.AddPermissioRule("/api/v1/security", id, "rw");
    gate = std::make_unique<middleware::Gate>(middleware::GateOptions{.sessions = sm.get(), .tree = &tree});
  }
  ~Fixture() {
    sm.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  edgef::Profile profile;
  std::unique_ptr<session::SessionManager> sm;
  std::vector<std::string> tokens;
  permtree::Tree tree;
  std::unique_ptr<middleware::Gate> gate;
};

Fixture& Shared(size_t secret_size) {
  static Fixture* eddsa = new Fixture(32);
  static Fixture* hs512 = new Fixture(64);
  return secret_size == 32 ? *eddsa : *hs512;
}

// range(0): the secret's size; range(1): 1 = every thread on its own session.
void BM_Token2Claims(benchmark::State& state) {
  Fixture& f = Shared(static_cast<size_t>(state.range(0)));
  const std::string& token = f.tokens[state.range(1) != 0 ? static_cast<size_t>(state.thread_index()) % 16 : 0];
  for (auto _ : state) {
    auto claims = f.sm->Token2Claims(token);
    if (!claims) state.SkipWithError("refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_Token2Claims)->ArgNames({"secret", "own"})->Args({32, 0})->Args({64, 0})->Args({32, 1})
    ->ThreadRange(1, 16)->UseRealTime();

void BM_VerifySignature(benchmark::State& state) {
  Fixture& f = Shared(static_cast<size_t>(state.range(0)));
  const std::string secret(static_cast<size_t>(state.range(0)), 'x');
  auto key = session::Ed25519Key::FromSeed(std::string(32, 's'));
  const session::JwtKey jk{.secret = secret, .ed25519 = &*key};
  const auto method = state.range(0) == 32 ? session::SigningMethod::kEdDSA : session::SigningMethod::kHS512;
  auto token = session::SignJwt(method, jk, R"({"UserID":1000})");
  auto jwt = session::DecodeJwt(*token);
  (void)f;
  for (auto _ : state) {
    auto st = session::VerifyJwt(method, jk, *jwt);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_VerifySignature)->ArgName("secret")->Arg(32)->Arg(64);

// The subrequest of a permitted GET, as nginx sends it, through the gate.
void BM_Gate(benchmark::State& state) {
  Fixture& f = Shared(32);
  const std::string& token = f.tokens[static_cast<size_t>(state.thread_index()) % 16];
  web::Request req;
  req.method = "HEAD";
  req.target = req.path = "/api/v1/auth";
  req.headers.Add("Host", "orvel_edge_core");
  req.headers.Add("X-Original-URI", "/api/v1/security/httpserver");
  req.headers.Add("X-Real-Method", "GET");
  req.headers.Add("X-Scheme", "https");
  req.headers.Add("X-Real-IP", "127.0.0.1");
  req.headers.Add("X-Host", "127.0.0.1");
  req.headers.Add("Authorization", "Bearer " + token);
  for (auto _ : state) {
    web::Response res;
    web::Context c(req, res, nullptr);
    f.gate->Authenticate(c);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Gate)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
