// The key store: the public keys that administrators upload for verifying signed files,
// one PEM file per key in a key directory and an index, "key.json", listing every key
// with its id, name, file, fingerprint and upload time. It knows nothing of key formats
// (osi/security/key checks and uses the keys); it stores, lists, finds, reads and
// deletes entries and their files.
//
//   auto store = keystore::KeyStore::Open(RootPath(dir), RootPath(dir + "/key.json"));
//   if (!store) return Fail(store.error());
//   auto saved = store->SaveKey(pem, "build", fingerprint);   // "key-<uuid>"
//   auto pem_again = store->ReadKeyFileByField("id", saved->id);
//
// The index file is a JSON array of entries in upload order, written with two-blank
// indentation and no closing line feed; a new index is "[]". A key's file is named
// after its name and the local upload time ("build-20240503T140509Z.pem"; the "Z" is a
// fixed letter, not a claim of UTC). Both are written with mode 0600, in a key directory
// of mode 0700.
//
// Thread safety: a store keeps only its two paths in memory and reads the index anew
// for every operation, so changes through any store over the same directory are seen at
// once. Every store over one key directory shares one read-write lock (one per
// directory in the process): readers share it, SaveKey and DeleteKeyByID hold it
// exclusively from their first read of the index to their last write. Stores are cheap
// to copy and may be used from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::keystore {

// One index entry.
struct KeyMetadata {
  std::string id;           // "key-" and a random (version 4) UUID, lower case
  std::string name;         // the name given at upload; unique in the index
  std::string fileName;     // the PEM file's bare name in the key directory
  std::string fingerprint;  // as the caller computed it
  std::string uploadTime;   // local time of the upload, RFC 3339 with the zone offset

  // {"id", "name", "filePath", "fingerprint", "uploadTime"}: "filePath" holds the bare
  // file name, as stored indexes have it.
  nlohmann::ordered_json ToJson() const;
};

using KeyMetadatas = std::vector<KeyMetadata>;

// GetKeyByID of an id that is not in the index; callers compare with Is().
inline const Error ErrKeyNotFound = Error::New("key not found");

class KeyStore {
 public:
  // Prepares the store, one preparation at a time in the process: creates the key
  // directory (and missing parents) with mode 0700 when it does not exist, and writes
  // "[]" to a missing index. An existing index is left as it is. Errors:
  // "create key dir %s failed: %w", "create key config file %s failed: %w".
  [[nodiscard]] static Result<KeyStore> Open(std::string key_dir, std::string index_path);

  // The whole index, in upload order.
  [[nodiscard]] Result<KeyMetadatas> GetAllKeys() const;
  // The entry with exactly this id; ErrKeyNotFound when there is none.
  [[nodiscard]] Result<KeyMetadata> GetKeyByID(std::string_view id) const;
  // Stores a new key: a new file holding `pem` unchanged and a new index entry. A name
  // already in the index, or whose file name is taken, fails with "key %s already
  // exists" (ErrKeyExists) and writes nothing. A failed index write removes the new
  // file again ("append key failed: %w").
  [[nodiscard]] Result<KeyMetadata> SaveKey(std::string_view pem, std::string_view name,
                                            std::string_view fingerprint) const;
  // Removes the key's file (one already gone is fine) and every index entry of its
  // name. An unknown id fails with "key with ID %s not found".
  [[nodiscard]] Status DeleteKeyByID(std::string_view id) const;
  // The PEM bytes of the first entry whose "id" (field "id") or "name" (field "name")
  // equals `value` exactly; any other field finds nothing ("key with %s %s not found").
  // A missing file gives "key file %s not found", an empty one "key file %s is empty".
  [[nodiscard]] Result<std::string> ReadKeyFileByField(std::string_view field, std::string_view value) const;

  const std::string& key_dir() const { return key_dir_; }
  const std::string& index_path() const { return index_path_; }

 private:
  KeyStore(std::string key_dir, std::string index_path, std::shared_ptr<std::shared_mutex> mu)
      : key_dir_(std::move(key_dir)), index_path_(std::move(index_path)), mu_(std::move(mu)) {}

  // Callers hold mu_.
  [[nodiscard]] Result<KeyMetadatas> ReadIndex() const;
  [[nodiscard]] Status WriteIndex(const KeyMetadatas& keys) const;
  std::string FilePath(std::string_view file_name) const;

  std::string key_dir_;
  std::string index_path_;
  std::shared_ptr<std::shared_mutex> mu_;  // the directory's lock
};

// SaveKey of a name that is already stored.
inline const Error ErrKeyExists = Error::New("key already exists");

// The fault raised by NewKeyStore: "failed to initialize keystore: %v".
class KeyStoreFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// KeyStore::Open for callers that cannot go on without the store (a component's
// constructor): a failure throws KeyStoreFault, which during start-up stops the daemon.
KeyStore NewKeyStore(std::string key_dir, std::string index_path);

}  // namespace orvel::edge::keystore
