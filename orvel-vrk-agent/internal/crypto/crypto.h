// The sealing of the agent's credential store: AES-GCM (128, 192 or 256 bits, chosen by
// the key's length) with a random 12-byte nonce, laid out as nonce, ciphertext, 16-byte
// tag, without associated data; and the key file, the key in standard Base64.
//
//   auto key = crypto::LoadKeyFromFile(RootPath(credential::kKeyFile));
//   if (!key) return Fail(...);
//   auto sealed = crypto::EncryptAES(plaintext, *key);   // plaintext.size() + 28 bytes
//   auto opened = crypto::DecryptAES(*sealed, *key);     // the plaintext again
//
// The layout is what stored files rely on: keep it. Byte strings travel in std::string.
// Error texts never hold key or data bytes. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::agent::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Standard Base64 with padding; "\r" and "\n" anywhere are passed over. Errors read
// "illegal base64 data at input byte N" (N counts the input as given).
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);

// The key bytes of a Base64 key file. Errors: "failed to read key file: %w",
// "failed to decode base64 key: %w". The key's length is checked when it is used.
[[nodiscard]] Result<std::string> LoadKeyFromFile(const std::string& path);

// Nonce, ciphertext and tag of `data` under `key`. Errors: "failed to create AES cipher:
// crypto/aes: invalid key size N", "failed to create GCM mode: %w", "failed to generate
// nonce: %w".
[[nodiscard]] Result<std::string> EncryptAES(std::string_view data, std::string_view key);

// The plaintext of what EncryptAES made. Errors: "failed to create AES cipher: %w",
// "failed to create GCM mode: %w", "encrypted data too short" (less than a nonce),
// "failed to decrypt data: cipher: message authentication failed" (wrong key, damaged
// data or tag).
[[nodiscard]] Result<std::string> DecryptAES(std::string_view data, std::string_view key);

// Overwrites a secret held in `s` (a key, a plaintext account, a request carrying the
// password) when the scope ends, so that it does not linger in freed memory.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit();
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace orvel::agent::crypto
