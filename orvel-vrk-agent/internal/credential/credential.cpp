/*
 * Reads the account's email and password from an encrypted store, and creates that store from a
 * plaintext file. Load reads and decrypts the store and hands the text to ParseConfig;
 * ImportCredentials goes the other way and then removes the plaintext. Both use the same key file,
 * which must exist beforehand, as neither creates it.
 */
#include "orvel-vrk-agent/internal/credential/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/fs.h"
#include "common/jsonread.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-vrk-agent/internal/config/yaml_text.h"
#include "orvel-vrk-agent/internal/crypto/crypto.h"
#include "orvel-vrk-agent/internal/shared/shared.h"

namespace orvel::agent::credential {
namespace {

// A complaint of the YAML reader, without the value it met (it may be the password);
// `into` names what was wanted in the words of the JSON read errors ("a text").
Error UnmarshalError(const YAML::Node& node, std::string_view into) {
  // Marks count lines from 0, people from 1.
  return Errorf("yaml: unmarshal errors:\n  line {}: cannot read {} into {}", node.Mark().line + 1, config::TagOf(node),
                into);
}

}  // namespace

Result<Config> ParseConfig(std::string_view yaml) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  Config c;
  // Empty or comment-only text is no error: both fields keep their defaults, as they do when a key
  // is missing or null.
  if (!doc.IsDefined() || doc.IsNull()) return c;
  if (!doc.IsMap()) return Fail(UnmarshalError(doc, "the credentials (an object)"));
  for (auto [key, field] : {std::pair{"email", &c.Email}, std::pair{"password", &c.Password}}) {
    // The const overload looks the key up without adding it to the document.
    const YAML::Node v = static_cast<const YAML::Node&>(doc)[key];
    if (!v.IsDefined() || v.IsNull()) continue;
    if (!v.IsScalar()) return Fail(UnmarshalError(v, ValueKindName(ValueKind::kText)));
    *field = v.Scalar();
  }
  return c;
}

Result<Config> Load() {
  auto sealed = shared::ReadFile(RootPath(kStoreFile));
  if (!sealed) return Fail(Wrap(sealed.error(), "failed to read credentials config file: {}", sealed.error()));
  auto key = crypto::LoadKeyFromFile(RootPath(kKeyFile));
  if (!key) return Fail(Wrap(key.error(), "failed to load AES key: {}", key.error()));
  // Declared after the key it is given, the guard is destroyed before it, on the error returns
  // below too.
  crypto::WipeOnExit wipe_key(*key);
  auto plain = crypto::DecryptAES(*sealed, *key);
  if (!plain) return Fail(Wrap(plain.error(), "failed to decrypt secret data: {}", plain.error()));
  crypto::WipeOnExit wipe_plain(*plain);
  auto account = ParseConfig(*plain);
  if (!account) return Fail(Wrap(account.error(), "failed to parse decrypted secret config: {}", account.error()));
  return account;
}

Status ImportCredentials(const std::string& path, std::FILE* out) {
  struct stat st{};
  // Only a missing file is reported here; after any other stat failure st stays zeroed and the
  // read below is left to report the problem.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Errorf("credentials file {} does not exist", path));
  }
  // The check below compares device and inode, so it also catches the store reached through a
  // symbolic link, a hard link or another spelling of its path. On a first import there is no
  // store yet and the check is passed over.
  const std::string store = RootPath(kStoreFile);
  // Importing the store itself would seal it again and then remove it: the account gone.
  if (struct stat have{}; ::stat(store.c_str(), &have) == 0 && have.st_dev == st.st_dev && have.st_ino == st.st_ino) {
    return Fail(Errorf("credentials file {} is the encrypted store itself", path));
  }
  // The bytes are sealed as they stand; they are first parsed as YAML when Load runs.
  auto plain = shared::ReadFile(path);
  if (!plain) return Fail(Wrap(plain.error(), "failed to read credentials file: {}", plain.error()));
  crypto::WipeOnExit wipe_plain(*plain);
  // Loaded before anything is written, so a missing key leaves the disk unchanged.
  auto key = crypto::LoadKeyFromFile(RootPath(kKeyFile));
  if (!key) return Fail(Wrap(key.error(), "failed to load AES key: {}", key.error()));
  crypto::WipeOnExit wipe_key(*key);
  if (auto made = shared::MkdirAll(RootPath(kPrivateDir), 0710); !made) {
    return Fail(Wrap(made.error(), "failed to create output directory: {}", made.error()));
  }
  auto sealed = crypto::EncryptAES(*plain, *key);
  if (!sealed) return Fail(Wrap(sealed.error(), "failed to encrypt credentials data: {}", sealed.error()));
  if (auto written = WriteFileAtomic(store, *sealed, 0600); !written) {
    return Fail(Wrap(written.error(), "failed to write encrypted file: {}", written.error()));
  }
  // The plaintext goes only once the store has been written, so an earlier failure keeps the
  // original. If the removal itself fails, the new store is already in place although an error is
  // returned.
  if (::unlink(path.c_str()) != 0) {
    // errno is picked up at once, before another call can overwrite it.
    Error cause = PathError("remove", path, errno);
    return Fail(Wrap(cause, "failed to remove original credentials file: {}", cause));
  }
  std::fprintf(out, "Secret file encrypted and saved to: %s\n", store.c_str());
  std::fprintf(out, "Original plaintext file removed: %s\n", path.c_str());
  std::fflush(out);
  return {};
}

}  // namespace orvel::agent::credential
