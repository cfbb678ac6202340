// Fuzzes the acceptance of an uploaded public key: the first PEM block of the input,
// parsed and classified, and, for a key that is accepted, a signature check over a
// fixed digest with a signature cut from the input's end.
//
// Besides not crashing: every refusal is a key format error with its message, an
// accepted key has a fingerprint of 95 characters, and a signature made of arbitrary
// bytes never verifies.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "fuzz/quiet_daemon_log.h"
#include "orvel-edge/pkg/osi/security/key/public_key.h"

namespace key = orvel::edge::osi::security::key;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = key::ParsePublicKeyPEM(text);
  if (!parsed) {
    orvel::fuzz::Require(parsed.error().Is(key::ErrKeyFormat), "a refusal that is no key format error");
    orvel::fuzz::Require(parsed.error().message().starts_with("key format error: "), "a refusal without its text");
    return 0;
  }
  orvel::fuzz::Require(key::Fingerprint(parsed->der()).size() == 95, "a fingerprint of the wrong length");
  key::Sha512Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i);
  std::string_view signature = text.substr(size > 600 ? size - 600 : 0);
  orvel::fuzz::Require(!key::VerifyDigest(*parsed, digest, signature), "arbitrary bytes verified");
  return 0;
}
