// The agent's cloud account: provisioned once as a plaintext YAML file, turned by the
// "import" command into the encrypted store "credentials.enc" (crypto.h: AES-GCM under
// the key of "credentials.key"), and read back when the agent has to enrol.
//
//   Status st = credential::ImportCredentials("/tmp/credentials.yaml");   // "import" -f
//   auto account = credential::Load();
//   if (!account) return Fail(vrkerr::ErrCredentialsError);   // the cause is not logged
//   Login(host, account->Email, account->Password, ...);
//
// Paths are the device's; they resolve below ORVEL_ROOT. Secrets (the account, the key)
// never appear in an error text, a log line or the command's output. Functions are safe
// from any thread; two imports at once leave one whole store.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::agent::credential {

inline constexpr char kPrivateDir[] = "/etc/orvel/orvel-vrk-agent/private";
inline constexpr char kKeyFile[] = "/etc/orvel/orvel-vrk-agent/private/credentials.key";
inline constexpr char kStoreFile[] = "/etc/orvel/orvel-vrk-agent/private/credentials.enc";

// The account. Empty fields are not refused.
struct Config {
  std::string Email;     // "email"
  std::string Password;  // "password"
};

// The account of a YAML mapping; other keys are ignored, an empty document is an empty
// account. Errors are the YAML reader's ("yaml: line 2: ...", "yaml: unmarshal errors:
// ..."), and never quote the document's values.
[[nodiscard]] Result<Config> ParseConfig(std::string_view yaml);

// Reads, decrypts and parses the store. Errors: "failed to read credentials config
// file: %w", "failed to load AES key: %w", "failed to decrypt secret data: %w",
// "failed to parse decrypted secret config: %w".
[[nodiscard]] Result<Config> Load();

// The "import" command's work: encrypts the plaintext file at `path` (as given, not below
// the root) into the store, removes the plaintext and prints where each went on `out`.
// The content is not checked. The store replaces any earlier one whole, with mode 0600;
// its directory is made with 0710 when absent. Errors: "credentials file %s does not
// exist", "credentials file %s is the encrypted store itself", "failed to read
// credentials file: %v", "failed to load AES key: %v",
// "failed to create output directory: %v", "failed to encrypt credentials data: %v",
// "failed to write encrypted file: %v", "failed to remove original credentials file: %v".
[[nodiscard]] Status ImportCredentials(const std::string& path, std::FILE* out = stdout);

}  // namespace orvel::agent::credential
