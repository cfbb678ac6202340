/*
 * Keeps uploaded keys as files beside a JSON index. Open prepares the directory and the index;
 * after that each operation takes the directory's lock, reads the whole index through ReadIndex,
 * and works on that copy. SaveKey and DeleteKeyByID change the copy and write it back whole
 * through WriteIndex, so their lock must span both the read and the write. SaveKey puts the key
 * file in place before the index names it, and DeleteKeyByID removes the file before the entry.
 */
#include "orvel-edge/pkg/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/jsonread.h"
#include "common/uuid.h"
#include "orvel-edge/internal/file/file.h"

namespace orvel::edge::keystore {
namespace {

// Preparations of stores run one after the other in the process.
std::mutex prepare_mu;

// The one lock of each key directory; a process knows only a handful of directories.
std::shared_ptr<std::shared_mutex> DirLock(const std::string& key_dir) {
  static std::mutex mu;
  // Entries are not removed, so a directory keeps the same lock even after its last store is gone.
  // The map is keyed by the path text as passed.
  static std::map<std::string, std::shared_ptr<std::shared_mutex>> locks;
  std::lock_guard lock(mu);
  // The first request for a directory inserts a null pointer here, which the next line fills;
  // later requests find the lock already made.
  auto& slot = locks[key_dir];
  if (!slot) slot = std::make_shared<std::shared_mutex>();
  return slot;
}

std::string NewKeyID() { return "key-" + NewUUID(); }

// A file read whole. On failure `err` holds the errno value and the error reads as a
// reader of the file quotes it ("open <path>: permission denied").
Result<std::string> ReadWhole(const std::string& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may change errno.
    err = errno;
    return Fail(Errorf("open {}: {}", path, ErrnoText(err)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may set errno itself.
      err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The JSON member "filePath" fills fileName, matching what ToJson writes.
Status ReadEntry(const nlohmann::json& v, KeyMetadata& out) {
  JsonRecord r(v, "KeyMetadata");
  r.Field("id", out.id)
      .Field("name", out.name)
      .Field("filePath", out.fileName)
      .Field("fingerprint", out.fingerprint)
      .Field("uploadTime", out.uploadTime);
  return r.Finish();
}

}  // namespace

nlohmann::ordered_json KeyMetadata::ToJson() const {
  return {{"id", id}, {"name", name}, {"filePath", fileName}, {"fingerprint", fingerprint}, {"uploadTime", uploadTime}};
}

Result<KeyStore> KeyStore::Open(std::string key_dir, std::string index_path) {
  // Makes the check and the creation one step. Otherwise two threads could both find the index
  // missing, and the slower one could write "[]" over an index that already holds a key.
  std::lock_guard lock(prepare_mu);
  struct stat st {};
  // Any failure of stat leads to MkdirAll, whose error then gives the reason. The mode of a
  // directory that already exists is not changed.
  if (::stat(key_dir.c_str(), &st) != 0) {
    if (auto made = file::MkdirAll(key_dir, 0700); !made) {
      return Fail(Wrap(made.error(), "create key dir {} failed: {}", key_dir, made.error()));
    }
  }
  if (::stat(index_path.c_str(), &st) != 0) {
    if (auto written = file::WriteFileAtomic(index_path, "[]", 0600); !written) {
      return Fail(Wrap(written.error(), "create key config file {} failed: {}", index_path, written.error()));
    }
  }
  // Fetched before key_dir is moved into the store on the next line.
  auto mu = DirLock(key_dir);
  return KeyStore(std::move(key_dir), std::move(index_path), std::move(mu));
}

KeyStore NewKeyStore(std::string key_dir, std::string index_path) {
  auto store = KeyStore::Open(std::move(key_dir), std::move(index_path));
  if (!store) throw KeyStoreFault(fmt::format("failed to initialize keystore: {}", store.error()));
  return *std::move(store);
}

std::string KeyStore::FilePath(std::string_view file_name) const { return key_dir_ + "/" + std::string(file_name); }

// Takes no lock itself: SaveKey and DeleteKeyByID call it while holding mu_ exclusively, and a
// shared_mutex must not be locked again by the thread that owns it.
Result<KeyMetadatas> KeyStore::ReadIndex() const {
  int err = 0;
  auto text = ReadWhole(index_path_, err);
  if (!text) return Fail(Wrap(text.error(), "read key config file {} failed: {}", index_path_, text.error()));
  auto unmarshalError = [this](const Error& cause) {
    return Fail(Wrap(cause, "unmarshal key config file {} failed: {}", index_path_, cause));
  };
  auto doc = ParseJson(*text);
  if (!doc) return unmarshalError(doc.error());
  KeyMetadatas keys;
  // An index holding "null" counts as empty; the next write turns it into an array.
  if (doc->is_null()) return keys;
  if (!doc->is_array()) return unmarshalError(ValueReadError(JsonTypeName(*doc), ValueKind::kObjectList));
  keys.reserve(doc->size());
  for (const auto& v : *doc) {
    KeyMetadata k;
    // One bad entry fails the whole read. A shortened list would otherwise be written back by the
    // next save or delete, losing the entries left out.
    if (auto st = ReadEntry(v, k); !st) return unmarshalError(st.error());
    keys.push_back(std::move(k));
  }
  return keys;
}

Status KeyStore::WriteIndex(const KeyMetadatas& keys) const {
  // Made an array explicitly, since a default json value is null and an empty store would then be
  // written as "null" instead of "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& k : keys) list.push_back(k.ToJson());
  std::string text;
  try {
    // Indents by two blanks and, with false, leaves characters outside ASCII unescaped; strict
    // makes invalid UTF-8 throw instead of being replaced.
    text = list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not UTF-8 gets here; names and fingerprints never hold any.
    Error cause = Error::New(e.what());
    return Fail(Wrap(cause, "marshal key metadata failed: {}", cause));
  }
  if (auto st = file::WriteFileAtomic(index_path_, text, 0600); !st) {
    return Fail(Wrap(st.error(), "write key config file {} failed: {}", index_path_, st.error()));
  }
  return {};
}

Result<KeyMetadatas> KeyStore::GetAllKeys() const {
  std::shared_lock lock(*mu_);
  return ReadIndex();
}

Result<KeyMetadata> KeyStore::GetKeyByID(std::string_view id) const {
  std::shared_lock lock(*mu_);
  auto keys = ReadIndex();
  if (!keys) return Fail(keys.error());
  for (auto& k : *keys) {
    if (k.id == id) return std::move(k);
  }
  return Fail(ErrKeyNotFound);
}

Result<std::string> KeyStore::ReadKeyFileByField(std::string_view field, std::string_view value) const {
  // Held until the file has been read, so a delete in this process cannot remove the file between
  // the index lookup and the read.
  std::shared_lock lock(*mu_);
  auto keys = ReadIndex();
  if (!keys) return Fail(keys.error());
  const KeyMetadata* found = nullptr;
  for (const auto& k : *keys) {
    if ((field == "id" && k.id == value) || (field == "name" && k.name == value)) {
      // Points into keys, which stays unchanged for the rest of the method.
      found = &k;
      break;
    }
  }
  if (found == nullptr) return Fail(Errorf("key with {} {} not found", field, value));

  const std::string path = FilePath(found->fileName);
  int err = 0;
  auto pem = ReadWhole(path, err);
  if (!pem) {
    // A missing file gets its own message; other failures keep the cause from ReadWhole.
    if (err == ENOENT) return Fail(Errorf("key file {} not found", path));
    return Fail(Wrap(pem.error(), "read key file {} failed: {}", path, pem.error()));
  }
  if (pem->empty()) return Fail(Errorf("key file {} is empty", path));
  return pem;
}

Result<KeyMetadata> KeyStore::SaveKey(std::string_view pem, std::string_view name, std::string_view fingerprint) const {
  std::unique_lock lock(*mu_);
  // One clock reading, cut to whole seconds, serves both the file name and uploadTime, so the two
  // name the same second.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  // The stamp takes 16 characters and a closing zero, as in "20240503T140509Z".
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &local);

  KeyMetadata key;
  key.id = NewKeyID();
  key.name = name;
  key.fileName = fmt::format("{}-{}.pem", name, stamp);
  key.fingerprint = fingerprint;
  const std::string path = FilePath(key.fileName);

  struct stat st {};
  // lstat does not follow links, so even a link that leads nowhere counts as a taken name.
  // Wrapping ErrKeyExists lets callers test with Is() while the message names the key.
  if (::lstat(path.c_str(), &st) == 0) return Fail(Wrap(ErrKeyExists, "key {} already exists", name));
  auto keys = ReadIndex();
  if (!keys) return Fail(keys.error());
  for (const auto& k : *keys) {
    if (k.name == name) return Fail(Wrap(ErrKeyExists, "key {} already exists", name));
  }
  key.uploadTime = TimeRFC3339Local(now);

  // All refusals come before this line, so a refused upload leaves the disk untouched.
  if (auto st2 = file::WriteFileAtomic(path, pem, 0600); !st2) {
    return Fail(Wrap(st2.error(), "write key file {} failed: {}", path, st2.error()));
  }
  keys->push_back(key);
  // The entry has so far been added only to the copy in memory. If it cannot be stored, the new
  // file is removed, as no index entry would lead to it.
  if (auto written = WriteIndex(*keys); !written) {
    ::unlink(path.c_str());
    return Fail(Wrap(written.error(), "append key failed: {}", written.error()));
  }
  return key;
}

Status KeyStore::DeleteKeyByID(std::string_view id) const {
  std::unique_lock lock(*mu_);
  auto keys = ReadIndex();
  if (!keys) return Fail(keys.error());
  auto it = std::find_if(keys->begin(), keys->end(), [&](const KeyMetadata& k) { return k.id == id; });
  if (it == keys->end()) return Fail(Errorf("key with ID {} not found", id));

  const std::string path = FilePath(it->fileName);
  // A file already gone is accepted, so a delete whose index write failed can be repeated to
  // finish the job.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error cause = Errorf("remove {}: {}", path, ErrnoText(errno));
    return Fail(Wrap(cause, "delete key file {} failed: {}", path, cause));
  }
  // A copy, because erase_if moves entries within the vector while comparing and could change the
  // name that `it` refers to.
  const std::string name = it->name;
  std::erase_if(*keys, [&](const KeyMetadata& k) { return k.name == name; });
  if (auto written = WriteIndex(*keys); !written) {
    return Fail(Wrap(written.error(), "delete key metadata failed: {}", written.error()));
  }
  return {};
}

}  // namespace orvel::edge::keystore
