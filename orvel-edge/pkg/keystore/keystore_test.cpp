/*
 * Runs the key store against real files in a scratch directory and checks returned values, exact
 * messages, file modes and the bytes on disk. The fixture supplies the paths, and each call of
 * Store() opens another store over them, so tests can show that stores share state only through
 * the files and the directory's lock. Failures are provoked with damaged files, impossible paths
 * and, in a child process, a file-size limit.
 */
#include "orvel-edge/pkg/keystore/keystore.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::keystore {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;
using ::testing::MatchesRegex;

// The body is not a real key; the store keeps the bytes without parsing them. The text is 57 bytes
// long, which the file-size test builds on.
constexpr std::string_view kPem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky.
  return st.st_mode & 07777;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  // EXPECT_TRUE does not stop the test, but its message shows why Open failed before the result is
  // used.
  KeyStore Store() {
    auto s = KeyStore::Open(dir_, index_);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  testutil::ScratchDir root_;
  // Members are initialised in the order of declaration, so root_ must stay before dir_, and dir_
  // before index_.
  std::string dir_ = root_ / "security/userkey";
  std::string index_ = dir_ + "/key.json";
};

TEST_F(KeyStoreTest, FreshDeviceGetsDirectoryAndEmptyIndex) {
  KeyStore store = Store();
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(index_), 0600u);
  EXPECT_EQ(ReadFile(index_), "[]");
  auto keys = store.GetAllKeys();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());

  // An existing index is left as it is.
  WriteFile(index_, "null", 0600);
  ASSERT_TRUE(KeyStore::Open(dir_, index_));
  EXPECT_EQ(ReadFile(index_), "null");
  // The store opened before the index was replaced sees the new content, and "null" reads as no
  // keys.
  EXPECT_TRUE(store.GetAllKeys()->empty());
}

TEST_F(KeyStoreTest, PreparationFailures) {
  // A plain file in place of the parent directory makes mkdir fail whatever the user's
  // permissions, so the test also works as root.
  WriteFile(root_ / "plain", "x");
  auto s = KeyStore::Open(root_ / "plain/userkey", root_ / "plain/userkey/key.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create key dir " + (root_ / "plain/userkey") + " failed: mkdir " +
                                     (root_ / "plain") + ": not a directory");

  // With the key directory in place Open passes its first step and fails on the index, whose own
  // parent is missing.
  fs::create_directories(dir_);
  s = KeyStore::Open(dir_, dir_ + "/missing/key.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create key config file " + dir_ + "/missing/key.json failed: open " + dir_ +
                                     "/missing/key.json: no such file or directory");

  try {
    (void)NewKeyStore(root_ / "plain/userkey", root_ / "plain/userkey/key.json");
    // Reached only if NewKeyStore returns without throwing.
    ADD_FAILURE() << "no fault";
  } catch (const KeyStoreFault& e) {
    EXPECT_THAT(e.what(), MatchesRegex("failed to initialize keystore: create key dir .* failed: .*"));
  }
}

TEST_F(KeyStoreTest, SaveListReadDelete) {
  KeyStore store = Store();
  auto saved = store.SaveKey(kPem, "build", "AA:BB");
  ASSERT_TRUE(saved) << saved.error().message();
  // The fixed 4 is the UUID's version, and the class [89ab] holds its variant bits.
  EXPECT_THAT(saved->id, MatchesRegex("key-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(saved->name, "build");
  EXPECT_THAT(saved->fileName, MatchesRegex("build-[0-9]{8}T[0-9]{6}Z\\.pem"));
  // The offset may be written as "Z" or as hours and minutes, so the test does not depend on the
  // machine's time zone.
  EXPECT_THAT(saved->uploadTime, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(saved->fingerprint, "AA:BB");
  EXPECT_EQ(ReadFile(dir_ + "/" + saved->fileName), kPem);
  EXPECT_EQ(ModeOf(dir_ + "/" + saved->fileName), 0600u);

  // The content is not PEM at all, yet it is stored, since checking keys is left to the caller.
  auto other = store.SaveKey("second", "other", "CC");
  ASSERT_TRUE(other);
  // The index as stored: upload order, two-blank indentation, no closing line feed.
  EXPECT_EQ(ReadFile(index_), fmt::format(R"([
  {{
    "id": "{}",
    "name": "build",
    "filePath": "{}",
    "fingerprint": "AA:BB",
    "uploadTime": "{}"
  }},
  {{
    "id": "{}",
    "name": "other",
    "filePath": "{}",
    "fingerprint": "CC",
    "uploadTime": "{}"
  }}
])",
                                          saved->id, saved->fileName, saved->uploadTime, other->id, other->fileName,
                                          other->uploadTime));

  // Another store over the same files sees the change at once.
  KeyStore again = Store();
  auto all = again.GetAllKeys();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].id, other->id);
  auto one = again.GetKeyByID(saved->id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->fileName, saved->fileName);

  EXPECT_EQ(*again.ReadKeyFileByField("id", saved->id), kPem);
  EXPECT_EQ(*again.ReadKeyFileByField("name", "other"), "second");
  // The first two pairs hold values that are in the index, but under fields that cannot be
  // searched; the last two use searchable fields with each other's values.
  for (auto [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"fingerprint", "AA:BB"}, {"filePath", saved->fileName}, {"id", "build"}, {"name", saved->id}}) {
    auto r = again.ReadKeyFileByField(field, value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "key with " + field + " " + value + " not found");
  }

  ASSERT_TRUE(store.DeleteKeyByID(saved->id));
  EXPECT_FALSE(fs::exists(dir_ + "/" + saved->fileName));
  all = store.GetAllKeys();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "other");
  ASSERT_TRUE(store.DeleteKeyByID(other->id));
  // Deleting the last key brings the index back to the text of a new one.
  EXPECT_EQ(ReadFile(index_), "[]");
}

TEST_F(KeyStoreTest, RefusalsAndMissingPieces) {
  KeyStore store = Store();
  auto first = store.SaveKey(kPem, "build", "AA");
  ASSERT_TRUE(first);
  const std::string index_before = ReadFile(index_);

  // Content and fingerprint differ from the first upload, so the name alone causes the refusal.
  auto dup = store.SaveKey("other bytes", "build", "BB");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "key build already exists");
  EXPECT_TRUE(dup.error().Is(ErrKeyExists));
  EXPECT_EQ(ReadFile(index_), index_before);
  // The two files are the index and the first key; the refused upload added none.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  auto unknown = store.GetKeyByID("key-00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "key not found");
  EXPECT_TRUE(unknown.error().Is(ErrKeyNotFound));
  auto del = store.DeleteKeyByID("key-none");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "key with ID key-none not found");

  const std::string file = dir_ + "/" + first->fileName;
  WriteFile(file, "", 0600);
  auto empty = store.ReadKeyFileByField("id", first->id);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "key file " + file + " is empty");

  // A file removed by hand: reading says so, deleting still removes the entry.
  fs::remove(file);
  auto gone = store.ReadKeyFileByField("name", "build");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "key file " + file + " not found");
  ASSERT_TRUE(store.DeleteKeyByID(first->id));
  EXPECT_TRUE(store.GetAllKeys()->empty());
}

TEST_F(KeyStoreTest, CorruptIndexFailsEveryOperationUntilRepaired) {
  KeyStore store = Store();
  WriteFile(index_, "[{\"id\": 5}]", 0600);
  // Each operation reads the index before changing anything, so all five report the same error.
  // The id "k" is never looked up.
  for (auto r : {store.GetAllKeys().error(), store.GetKeyByID("k").error(), store.SaveKey("x", "n", "f").error(),
                 store.DeleteKeyByID("k").error(), store.ReadKeyFileByField("id", "k").error()}) {
    EXPECT_EQ(r.message(), "unmarshal key config file " + index_ +
                               " failed: json: cannot read a number into field KeyMetadata.id (a text)");
  }
  // The damaged index is still there byte for byte, and the count of one below shows that SaveKey
  // wrote no key file.
  EXPECT_EQ(ReadFile(index_), "[{\"id\": 5}]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Text cut short, a wrong top-level type and a missing file each give a message of their own.
  WriteFile(index_, "{", 0600);
  EXPECT_EQ(store.GetAllKeys().error().message(),
            "unmarshal key config file " + index_ + " failed: unexpected end of JSON input");
  WriteFile(index_, "{}", 0600);
  EXPECT_EQ(store.GetAllKeys().error().message(),
            "unmarshal key config file " + index_ + " failed: json: cannot read an object into a list of objects");
  fs::remove(index_);
  EXPECT_EQ(store.GetAllKeys().error().message(),
            "read key config file " + index_ + " failed: open " + index_ + ": no such file or directory");
}

TEST_F(KeyStoreTest, FailedIndexWriteLeavesNoNewFile) {
  KeyStore store = Store();
  // A file-size limit that the key file fits and the new index does not (root writes
  // through permissions, not through this).
  const std::string outcome = root_ / "outcome";
  // Run in a child so that the limit and the ignored signal do not reach the other tests. With
  // SIGXFSZ ignored, a write past the limit fails with an error instead of ending the process.
  int status = testutil::RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 57 + 10 = 67 bytes: the key file fits, while the fingerprint of 200 characters
    // alone takes the index past it. The hard limit stays unlimited so that the soft one can be
    // raised again.
    rlimit lim{kPem.size() + 10, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = store.SaveKey(kPem, "build", std::string(200, 'F'));
    // Lifted before the outcome is written, as the error message may itself be longer than 67
    // bytes.
    lim = {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    WriteFile(outcome, r ? "saved" : r.error().message());
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(outcome), "append key failed: write key config file " + index_ + " failed: write " + index_ +
                                   ": file too large");
  // The old index survives the failed write, and the single file counted below is that index, so
  // the key file was removed again.
  EXPECT_EQ(ReadFile(index_), "[]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(KeyStoreTest, ConcurrentUploadsOfOneNameThroughSeparateStores) {
  // Creates the directory and the index before the threads start, so they compete over uploads and
  // not over preparation.
  Store();
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // Each thread has a store of its own, so only the lock shared through the directory keeps
      // their updates apart.
      auto store = KeyStore::Open(dir_, index_);
      if (!store) return;
      // Distinct contents; only the name is shared.
      if (store->SaveKey(std::to_string(i), "same", "F")) ++saved;
      (void)store->SaveKey(std::to_string(i), "own-" + std::to_string(i), "F");
    });
  }
  for (auto& t : threads) t.join();
  // Whichever thread comes first stores "same"; the other seven find the name in the index.
  EXPECT_EQ(saved.load(), 1);
  auto all = Store().GetAllKeys();
  ASSERT_TRUE(all) << all.error().message();
  // One "same" and eight "own-" keys. A smaller count would mean that one thread wrote back an
  // index read before another's entry was added.
  EXPECT_EQ(all->size(), 9u);
}

}  // namespace
}  // namespace orvel::edge::keystore
