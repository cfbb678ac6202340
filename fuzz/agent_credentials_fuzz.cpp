// Fuzzes what the agent reads around its cloud account: the cloud's login answer, the
// key file's Base64, the decrypted store's YAML and the sealed store itself.
//
// Besides not crashing: a failure always says why, a sealed store never opens under a key
// it was not sealed with, and a decoded key is exactly as long as its Base64 says.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "orvel-vrk-agent/internal/credential/credential.h"
#include "orvel-vrk-agent/internal/credential/login.h"
#include "orvel-vrk-agent/internal/crypto/crypto.h"

namespace cred = orvel::agent::credential;
namespace crypto = orvel::agent::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto answer = cred::UnmarshalLoginResponse(text);
  orvel::fuzz::Require(answer.has_value() || !answer.error().message().empty(), "a decoding failure says why");

  auto key = crypto::DecodeBase64(text);
  if (key) {
    size_t symbols = 0, padding = 0;
    for (char c : text) {
      symbols += c != '\r' && c != '\n' ? 1 : 0;
      padding += c == '=' ? 1 : 0;
    }
    orvel::fuzz::Require(symbols % 4 == 0 && key->size() == symbols / 4 * 3 - padding, "key length matches");
  } else {
    orvel::fuzz::Require(!key.error().message().empty(), "a decoding failure says why");
  }

  auto account = cred::ParseConfig(text);
  orvel::fuzz::Require(account.has_value() || !account.error().message().empty(), "a parse failure says why");

  auto opened = crypto::DecryptAES(text, std::string(32, 'k'));
  orvel::fuzz::Require(!opened, "nothing opens that was not sealed under the key");
  return 0;
}
