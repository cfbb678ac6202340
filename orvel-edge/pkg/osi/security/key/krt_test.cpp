/*
 * Runs the provider against a real key store in a scratch directory, with keys and signatures from
 * TestKeys. One test follows a key through check, upload, listing, verification and deletion. The
 * other walks through the refusals and pins their exact messages, which shows which layer each
 * part of a message comes from.
 */
#include "orvel-edge/pkg/osi/security/key/krt.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/osi/security/key/test_keys.h"

namespace orvel::edge::osi::security::key {
namespace {

using ::testing::MatchesRegex;

class KRTProviderTest : public ::testing::Test {
 protected:
  // Opens the file anew on each call, because verifying reads the descriptor to its end.
  // ReadFromFd does not close it, so the helper does, after the result is in hand.
  Status VerifyByID(const std::string& path, std::string_view sig, std::string_view id) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Status st = provider_.VerifySignatureByID(ReadFromFd(fd), sig, id);
    ::close(fd);
    return st;
  }
  Status VerifyByName(const std::string& path, std::string_view sig, std::string_view name) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Status st = provider_.VerifySignatureByName(ReadFromFd(fd), sig, name);
    ::close(fd);
    return st;
  }

  // The order of these members matters, since they are built from top to bottom: the directory
  // must exist before ORVEL_ROOT names it, and ORVEL_ROOT must be set before OpenKeyStore resolves
  // its paths.
  testutil::ScratchDir root_;
  testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  testing::TestKeys keys_{root_.path()};
  KRTProvider provider_{*OpenKeyStore()};
};

TEST_F(KRTProviderTest, UploadListAndVerifyByIdOrName) {
  // Opening the store in the fixture has already written an empty index.
  EXPECT_EQ(testutil::ReadFile(root_ / "var/lib/orvel-edge/security/userkey/key.json"), "[]");
  // The extra first line lies outside the PEM block, so the fingerprint below still equals that of
  // the plain key.
  const std::string pem = "# release key\n" + keys_.PublicPem("ed25519");
  ASSERT_TRUE(provider_.VerifyPEM(pem, "release"));
  auto key = provider_.Upload(pem, "release");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->name, "release");
  EXPECT_EQ(key->fingerprint, keys_.Fingerprint("ed25519"));
  EXPECT_EQ(key->ToJson().dump(), fmt::format(R"({{"id":"{}","name":"release","fingerprint":"{}","uploadTime":"{}"}})",
                                              key->id, key->fingerprint, key->uploadTime));
  // The stored file holds the uploaded bytes as they came.
  EXPECT_EQ(*OpenKeyStore()->ReadKeyFileByField("id", key->id), pem);

  auto listed = provider_.GetKeys();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ToJson(), key->ToJson());
  EXPECT_EQ(provider_.GetKeyByID(key->id)->ToJson(), key->ToJson());

  testutil::WriteFile(root_ / "firmware.bin", "firmware image\n");
  testutil::WriteFile(root_ / "firmware-altered.bin", "firmware image!\n");
  const std::string sig = keys_.Sign("ed25519", root_ / "firmware.bin");
  EXPECT_TRUE(VerifyByID(root_ / "firmware.bin", sig, key->id));
  EXPECT_TRUE(VerifyByName(root_ / "firmware.bin", sig, "release"));
  EXPECT_EQ(VerifyByID(root_ / "firmware-altered.bin", sig, key->id).error().message(),
            "ed25519 signature verification failed");

  ASSERT_TRUE(provider_.DeleteKeyByID(key->id));
  EXPECT_TRUE(provider_.GetKeys()->empty());
}

TEST_F(KRTProviderTest, Refusals) {
  const std::string pem = keys_.PublicPem("rsa");
  auto key = provider_.Upload(pem, "build");
  ASSERT_TRUE(key);

  // A different key of another kind, so only the name can cause the refusal.
  Status dup = provider_.VerifyPEM(keys_.PublicPem("ec"), "build");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "key name already exists");
  EXPECT_TRUE(dup.error().Is(ErrKeyNameExists));
  // The name is checked before the form.
  EXPECT_TRUE(provider_.VerifyPEM("junk", "build").error().Is(ErrKeyNameExists));
  // The name is free here, so the check gets past the names and reaches the key's form.
  Status junk = provider_.VerifyPEM(keys_.Pkcs1Pem(), "other");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Is(ErrKeyFormat));

  auto no_key = provider_.Upload("junk", "other");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "failed to get fingerprint: key format error: failed to decode PEM public key");
  // Upload does not look for the name itself; this refusal comes from the store's SaveKey, with
  // the provider's prefix before it.
  auto again = provider_.Upload(pem, "build");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "failed to save key build: key build already exists");

  // GetKeyByID passes the store's error on with no prefix, unlike the verifying calls below.
  auto unknown = provider_.GetKeyByID("key-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "key not found");

  testutil::WriteFile(root_ / "data", "data");
  const std::string sig = keys_.Sign("rsa", root_ / "data");
  EXPECT_EQ(VerifyByID(root_ / "data", sig, "key-unknown").error().message(),
            R"(failed to read key with ID "key-unknown": key with id key-unknown not found)");
  // The provider's half of the message quotes and escapes the name, while the store's half shows
  // it raw.
  EXPECT_EQ(VerifyByName(root_ / "data", sig, "we\"ird").error().message(),
            R"(failed to read key "we\"ird": key with name we"ird not found)");

  // The index cannot be read: the listing and the name check say so.
  testutil::WriteFile(root_ / "var/lib/orvel-edge/security/userkey/key.json", "{", 0600);
  // The provider was opened while the index was still good, so this failure shows that the index
  // is read again on each call. A pattern is needed because the path contains the scratch
  // directory.
  EXPECT_THAT(provider_.VerifyPEM(pem, "x").error().message(),
              MatchesRegex("failed to get keys: unmarshal key config file .*/key.json failed: unexpected end of "
                           "JSON input"));
  EXPECT_FALSE(provider_.GetKeys());
}

}  // namespace
}  // namespace orvel::edge::osi::security::key
