/*
 * Exercises the encrypted credential store from both sides: importing a plaintext file, loading it
 * back, and the YAML reading underneath. The fixture points ORVEL_ROOT at a scratch directory, so
 * the store and key paths resolve there, and writes a valid key before the test body runs. The two
 * failure tests walk tables: for each case they restore a good starting state, let the case's
 * arrange step break it, and compare the whole error text. Sealing and opening directly through
 * crypto lets a test build stores that an import would not produce, and check one without going
 * through Load.
 */
#include "orvel-vrk-agent/internal/credential/credential.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/crypto/crypto.h"

namespace orvel::agent::credential {
namespace {

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::ScopedEnv;
using testutil::WriteFile;

// Base64 of the 32 bytes "0123456789abcdef0123456789abcdef", as provisioned.
constexpr char kKeyB64[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
// Passed as a string_view, so the terminating NUL is not counted: 32 bytes, which selects AES-256.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kPlain[] = "email: ops@example.com\npassword: s3cr3t-pw\n";

// Starts each test with a key file but neither store nor plaintext; a test adds what it needs.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, hence the restore in TearDown. Fixing it at 022
    // makes the modes tested independent of the shell that runs them: 022 takes no bits from 0600,
    // 0644 or 0710.
    old_mask_ = ::umask(022);
    WriteFile(Key(), kKeyB64, 0600);
    ::chmod((root_ / "etc/orvel/orvel-vrk-agent/private").c_str(), 0710);
  }
  void TearDown() override { ::umask(old_mask_); }

  std::string Key() const { return root_ / "etc/orvel/orvel-vrk-agent/private/credentials.key"; }
  std::string Store() const { return root_ / "etc/orvel/orvel-vrk-agent/private/credentials.enc"; }
  std::string Plain() const { return root_ / "in/credentials.yaml"; }
  // Permission bits only: the mask drops the file type that st_mode also carries, so the result
  // compares directly with 0600 or 0710.
  mode_t Mode(const std::string& path) const {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Writes a store without ImportCredentials, so the content may be bad YAML and the key a foreign
  // one. It uses the constant rather than the key file, and so works whatever state that file is
  // in. A failed ASSERT leaves this helper only, not the calling test.
  void Seal(std::string_view content, std::string_view key = kKey) {
    auto sealed = crypto::EncryptAES(content, key);
    ASSERT_TRUE(sealed);
    WriteFile(Store(), *sealed, 0600);
  }
  // Import with its output captured in a file.
  Status Import(const std::string& path, std::string* printed) {
    std::FILE* out = std::tmpfile();
    Status st = ImportCredentials(path, out);
    // Switching a stream from writing to reading needs a reposition in between. Output beyond the
    // 4096 bytes of the buffer would be cut off.
    std::rewind(out);
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, out);
    std::fclose(out);
    printed->assign(buf, n);
    return st;
  }

  // root_ must stay declared before env_, whose initializer uses its path; destruction then runs
  // the other way round.
  ScratchDir root_{"vrk-cred"};
  ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  mode_t old_mask_ = 0;
};

TEST_F(CredentialStore, ImportSealsRemovesAndLoadsBack) {
  WriteFile(Plain(), kPlain);
  WriteFile(Store(), "an earlier store, readable by all", 0644);  // replaced, and no longer 0644
  std::string printed;
  Status st = Import(Plain(), &printed);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(printed, "Secret file encrypted and saved to: " + Store() + "\nOriginal plaintext file removed: " +
                         Plain() + "\n");
  EXPECT_FALSE(std::filesystem::exists(Plain()));
  // Sealing adds a 12-byte nonce and a 16-byte tag and no padding: 43 bytes of YAML (sizeof less
  // the NUL) become 71.
  EXPECT_EQ(std::filesystem::file_size(Store()), sizeof kPlain - 1 + 28);
  EXPECT_EQ(Mode(Store()), 0600u);
  EXPECT_EQ(Mode(root_ / "etc/orvel/orvel-vrk-agent/private"), 0710u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "etc/orvel/orvel-vrk-agent/private"),
                          std::filesystem::directory_iterator()),
            2);  // key and store: no temporary file left

  // Opened with crypto directly, because Load returns parsed fields and would not show a changed
  // byte or line end in the stored text.
  auto plain = crypto::DecryptAES(ReadFile(Store()), kKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kPlain);  // byte for byte
  auto account = Load();
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->Email, "ops@example.com");
  EXPECT_EQ(account->Password, "s3cr3t-pw");
}

TEST_F(CredentialStore, ImportFailuresKeepThePlaintext) {
  // The 28 symbols of the "key of 20 bytes" case are valid Base64, so loading the key succeeds and
  // the length is refused only when encryption picks a cipher. In "key not Base64" the space
  // follows one full group of four, hence byte 4.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // "{plain}", "{key}", "{store}" stand for the paths
  } cases[] = {
      {"missing file", [&] { std::filesystem::remove(Plain()); }, "credentials file {plain} does not exist"},
      {"plaintext is a directory",
       [&] {
         // The loop has just written a regular file here, and a directory cannot be created over
         // it.
         std::filesystem::remove(Plain());
         std::filesystem::create_directories(Plain());
       },
       "failed to read credentials file: read {plain}: is a directory"},
      {"no key", [&] { std::filesystem::remove(Key()); },
       "failed to load AES key: failed to read key file: open {key}: no such file or directory"},
      {"key not Base64", [&] { WriteFile(Key(), "MDEy MzQ1\n"); },
       "failed to load AES key: failed to decode base64 key: illegal base64 data at input byte 4"},
      {"key of 20 bytes", [&] { WriteFile(Key(), "MDEyMzQ1Njc4OWFiY2RlZjAxMjM=\n"); },
       "failed to encrypt credentials data: failed to create AES cipher: crypto/aes: invalid key size 20"},
      {"the store itself",
       [&] {
         Seal(kPlain);
         std::filesystem::remove(Plain());
         // A hard link gives the store's file a second name. The two paths differ as text, so the
         // refusal has to come from recognising the same file; going on would replace the store
         // and then remove its other name.
         std::filesystem::create_hard_link(Store(), Plain());
       },
       "credentials file {plain} is the encrypted store itself"},
      {"store is a directory", [&] { std::filesystem::create_directories(Store() + "/x"); },
       "failed to write encrypted file: rename {store}: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, which may have removed or spoiled the key or left a directory at
    // the store's path; remove_all copes with a file, a directory or nothing.
    WriteFile(Key(), kKeyB64, 0600);
    std::filesystem::remove_all(Store());
    std::filesystem::remove_all(Plain());
    WriteFile(Plain(), kPlain);
    c.arrange();
    std::string printed;
    Status st = Import(Plain(), &printed);
    ASSERT_FALSE(st);
    std::string want = c.want;
    // The pairs deduce their first member as const char*, so literals of different lengths fit one
    // list; the length therefore comes from string_view, not sizeof. Only the first occurrence of
    // a mark is replaced, and no expected text holds the same mark twice.
    for (auto [mark, path] :
         {std::pair{"{plain}", Plain()}, std::pair{"{key}", Key()}, std::pair{"{store}", Store()}}) {
      if (auto at = want.find(mark); at != std::string::npos) want.replace(at, std::string_view(mark).size(), path);
    }
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(printed, "");
    // The plaintext may be the only copy of the account, so a failed import must leave it. The one
    // exception is the case that removed it beforehand.
    EXPECT_EQ(std::filesystem::exists(Plain()), c.name != "missing file");
    // No failure may create a store. In the hard link case the earlier one survives, and in the
    // last case a directory stands in its place.
    EXPECT_EQ(std::filesystem::is_regular_file(Store()), c.name == "the store itself");
    // Matters most for the rename failure, where the encrypted data has already been written under
    // a temporary name.
    for (const auto& e : std::filesystem::directory_iterator(root_ / "etc/orvel/orvel-vrk-agent/private")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".credentials.enc.tmp")) << e.path();
    }
  }
}

TEST_F(CredentialStore, LoadNamesWhatFailedWithoutShowingSecrets) {
  // The foreign key of 32 "x" has a valid length, so it gets past the cipher choice and fails at
  // the tag. "short" has 5 bytes, fewer than the 12 of a nonce, and so gets the other error.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no store", [] {}, "failed to read credentials config file: open {store}: no such file or directory"},
      {"sealed under another key", [&] { Seal(kPlain, std::string(32, 'x')); },
       "failed to decrypt secret data: failed to decrypt data: cipher: message authentication failed"},
      {"cut store", [&] { WriteFile(Store(), "short"); }, "failed to decrypt secret data: encrypted data too short"},
      {"no key",
       [&] {
         // With a good store in place, the missing key is the only thing wrong.
         Seal(kPlain);
         std::filesystem::remove(Key());
       },
       "failed to load AES key: failed to read key file: open {key}: no such file or directory"},
      {"not a mapping", [&] { Seal("- s3cr3t-pw\n- b\n"); },
       "failed to parse decrypted secret config: yaml: unmarshal errors:\n  line 1: cannot read !!seq into "
       "the credentials (an object)"},
      {"a bare text", [&] { Seal("s3cr3t-pw"); },
       "failed to parse decrypted secret config: yaml: unmarshal errors:\n  line 1: cannot read !!str into "
       "the credentials (an object)"},
      {"password is a mapping", [&] { Seal("email: a@b\npassword:\n  s3cr3t-pw: 1\n"); },
       "failed to parse decrypted secret config: yaml: unmarshal errors:\n  line 3: cannot read !!map into "
       "a text"},
      {"broken YAML", [&] { Seal("email: [s3cr3t-pw\n"); }, "failed to parse decrypted secret config: yaml: line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Key(), kKeyB64, 0600);
    std::filesystem::remove_all(Store());
    c.arrange();
    auto got = Load();
    ASSERT_FALSE(got);
    std::string want = c.want;
    for (auto [mark, path] : {std::pair{"{key}", Key()}, std::pair{"{store}", Store()}}) {
      if (auto at = want.find(mark); at != std::string::npos) want.replace(at, std::string_view(mark).size(), path);
    }
    // Only the start is pinned for a syntax error; the line number and the wording after it are
    // left open.
    if (c.name == "broken YAML") {
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
    // The YAML cases plant the password as a list item, a bare text, a mapping key and inside an
    // unclosed list, so a parser message that quoted its input would be caught here.
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos);
  }
}

TEST(CredentialConfig, ReadsTheTwoKeysAndIgnoresTheRest) {
  // Covers an empty document, an absent password, an unquoted number taken as the text "12345", an
  // unknown key, keys in the other order, a quoted colon, and a null ("~") that reads as an empty
  // text.
  struct Case {
    std::string yaml, email, password;
  } cases[] = {
      {"", "", ""},
      {"email: a@b\n", "a@b", ""},
      {"email: a@b\npassword: 12345\nserver: x\n", "a@b", "12345"},
      {"password: \"with: colon\"\nemail: ~\n", "", "with: colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ParseConfig(c.yaml);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Email, c.email);
    EXPECT_EQ(got->Password, c.password);
  }
}

}  // namespace
}  // namespace orvel::agent::credential
