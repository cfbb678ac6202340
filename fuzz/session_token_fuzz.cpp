// Fuzzes the reading of bearer tokens, which arrive from any client: decoding, the
// claims, and the session manager's whole verification under both signing methods.
//
// Besides not crashing: claims that read are read back the same from the text they are
// written as, and a token we sign over them verifies.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "fuzz/quiet_daemon_log.h"
#include "common/jsonread.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace {

using namespace orvel::edge::session;

// Writes the secret to its own file in the scratch directory, because Create is given a path and
// not the bytes. The name must differ between managers, or the second call overwrites the first
// one's secret file; sessions.json is the same path for both. The profile is static since its
// address is handed to a manager that lives on after this call returns.
std::unique_ptr<SessionManager> MakeManager(const std::string& secret, const char* name) {
  static const orvel::edge::edgef::Profile profile;
  const std::string path = orvel::fuzz::ScratchDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(secret.data(), 1, secret.size(), f);
  std::fclose(f);
  auto sm = SessionManager::Create({.secret_path = path,
                                    .conf_path = orvel::fuzz::ScratchDir() + "/sessions.json",
                                    .profile = &profile,
                                    .serial_number = [] { return orvel::Result<std::string>("FUZZ"); },
                                    .api_token_owner = [](int64_t) {
                                      return orvel::Result<ApiTokenOwner>(ApiTokenOwner{{{"id", "name"}}, {"P"}});
                                    }});
  orvel::fuzz::Require(sm.has_value(), "a session manager");
  return std::move(*sm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An Ed25519 seed is exactly 32 bytes, which the unchecked dereference of FromSeed below relies
  // on; kSecret, at 31 bytes, cannot be one. The managers are static, so they are built on the
  // first input and reused for later ones.
  static const std::string kSeed(32, '\x2a'), kSecret = "a fuzzing secret of 31 bytes..!";
  static auto ed_manager = MakeManager(kSeed, "ed.secret");
  static auto hs_manager = MakeManager(kSecret, "hs.secret");
  static const auto ed_key = *Ed25519Key::FromSeed(kSeed);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvel::fuzz::Require(Base64UrlDecode(Base64UrlEncode(text)) == std::string(text), "base64url round trip");

  (void)ed_manager->Token2Claims(text);
  (void)hs_manager->Token2Claims(text);

  // Input that is no token, or whose claims do not read, is an ordinary outcome and ends the run
  // without a failure.
  auto jwt = DecodeJwt(text);
  if (!jwt) return 0;
  auto claims = UnmarshalClaims(jwt->claims);
  if (!claims) return 0;
  const std::string payload = MarshalClaims(*claims);
  auto again = orvel::ParseJson(payload);
  orvel::fuzz::Require(again.has_value(), "written claims parse");
  auto back = UnmarshalClaims(*again);
  // Compares the claims and not the text, as the rewritten payload may differ from the input's
  // bytes.
  orvel::fuzz::Require(back && *back == *claims, "claims round trip");

  // Keys and methods pair up by index, so both arrays must keep the same order.
  const JwtKey keys[] = {{.ed25519 = &ed_key}, {.secret = kSecret}};
  const SigningMethod methods[] = {SigningMethod::kEdDSA, SigningMethod::kHS512};
  for (int i = 0; i < 2; ++i) {
    auto token = SignJwt(methods[i], keys[i], payload);
    orvel::fuzz::Require(token.has_value(), "signing");
    auto signed_jwt = DecodeJwt(*token);
    orvel::fuzz::Require(signed_jwt && VerifyJwt(methods[i], keys[i], *signed_jwt).has_value(), "our token verifies");
  }
  return 0;
}
