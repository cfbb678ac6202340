/*
 * Runs each simulated library call as a transaction on a JSON state file below the device root.
 * Transact takes the process mutex and then the file lock, loads the state or makes a fresh one,
 * applies a configured fault or runs the body, saves if something changed and logs the call. Peek
 * and PeekAt take the same locks in the same order, but only read. Callbacks run with both locks
 * held, so they must not call Transact or Peek themselves. The other functions are helpers for
 * error texts, byte strings and key names.
 */
#include "platform/libzrb/sim_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/root.h"
#include "common/unique_fd.h"
#include "platform/libzrb/sim_config.h"

namespace orvel::zrbsim {
namespace {

constexpr std::string_view kDir = "/platform/libzrb";
constexpr std::string_view kStateFile = "/platform/libzrb/state.json";
// Locking needs a file of its own: Save replaces state.json by rename, so a lock held on the old
// file would not hold back a process that opens the new one.
constexpr std::string_view kLockFile = "/platform/libzrb/state.lock";
constexpr std::string_view kCallLog = "/platform/libzrb/calls.log";

// The files of one root directory ("" for "/").
struct Files {
  explicit Files(const std::string& root)
      : dir(root + std::string(kDir)),
        state(root + std::string(kStateFile)),
        lock(root + std::string(kLockFile)),
        log(root + std::string(kCallLog)) {}
  std::string dir, state, lock, log;
};
// The log is a test aid; a long demo run must not fill the disk with it.
constexpr off_t kCallLogLimit = 4 << 20;

std::mutex& ProcessMutex() {
  // Never destroyed: a listener's thread may still poll while the process exits.
  static std::mutex* m = new std::mutex;
  return *m;
}

// For "/a/b" this makes "/a" and then "/a/b"; starting at 1 skips the leading slash. Results of
// mkdir are ignored because the directories usually exist already; a real failure shows when the
// lock file cannot be opened.
void MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      cur = path.substr(0, i);
      ::mkdir(cur.c_str(), 0755);
    }
  }
}

// An exclusive flock on the lock file for the lifetime of the object.
class FileLock {
 public:
  // Without `create`, a manager that was never used is not made up: ok() is false.
  FileLock(const Files& files, bool create) {
    if (create) MakeDirs(files.dir);
    // Close-on-exec keeps a program started meanwhile from inheriting the descriptor and holding
    // the lock after this object is gone.
    fd_.Reset(::open(files.lock.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    if (!fd_.valid()) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      // A signal may interrupt the wait, which is then resumed. After another error the descriptor
      // is dropped, so ok() does not report a lock that was never obtained.
      if (errno != EINTR) {
        fd_.Reset();
        return;
      }
    }
  }
  bool ok() const { return fd_.valid(); }

 private:
  orvel::UniqueFd fd_;  // closing it releases the lock
};

// kCreated means that the state exists only in memory so far, and the caller decides whether to
// save it. After kUnreadable the output must not be used.
enum class LoadResult { kLoaded, kCreated, kUnreadable };

LoadResult Load(const Files& files, nlohmann::json& out) {
  int fd = ::open(files.state.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as a fresh manager. On other errors a state may exist, and
    // answering with the defaults would lead Transact to save them over it.
    if (errno != ENOENT) return LoadResult::kUnreadable;
    out = DefaultState();
    return LoadResult::kCreated;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return LoadResult::kUnreadable;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // An empty or cut-off file parses to a discarded value and is reported as unreadable, not
  // replaced by the defaults.
  if (out.is_discarded() || !out.is_object()) return LoadResult::kUnreadable;
  return LoadResult::kLoaded;
}

// Writes a temporary file in the same directory and renames it over the state, so an interrupted
// save leaves the earlier state in place.
bool Save(const Files& files, const nlohmann::json& state) {
  const std::string& path = files.state;
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::string text;
  try {
    // dump() throws on text that is not UTF-8. Doing this before the temporary file is opened
    // means there is nothing to clean up.
    text = state.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

void AppendCallLog(const Files& files, std::string_view fn, const nlohmann::json& args, int result) {
  const std::string& path = files.log;
  struct stat st{};
  // The limit is 4 << 20, or 4194304 bytes. A larger log is moved to "calls.log.1", replacing the
  // previous one, so at most two files are kept.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kCallLogLimit) {
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  nlohmann::json line = {{"fn", fn}, {"args", args}, {"result", result}};
  // Invalid UTF-8 in the arguments is replaced rather than thrown on, so logging cannot make a
  // call fail.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line under the lock: lines of concurrent processes never mix.
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

// Returns string literals, never null, and the caller must not free them. A new code needs its own
// case here or it reads as "Unknown error".
const char* ErrorText(int code) {
  switch (code) {
    case kOk: return "Success";
    case kFailed: return "Operation failed";
    case kNoSuchInterface: return "No such interface";
    case kInvalidArgument: return "Invalid argument";
    case kNotSupported: return "Operation not supported by the interface";
    case kNoSuchConfiguration: return "No such configuration";
    case kNoSuchGroup: return "No such group in the configuration";
    case kProfileExists: return "Profile already exists";
    case kNoSuchProfile: return "No such profile";
    case kNoSuchProperty: return "No such property";
    case kWrongPin: return "Incorrect SIM PIN";
    case kWrongPuk: return "Incorrect SIM PUK";
    case kSimNotLocked: return "SIM is not locked";
    case kBusy: return "Operation already in progress";
    case kNoOperation: return "No operation in progress";
    case kInvalidDate: return "Invalid date format";
    case kNoSuchFile: return "Firmware file not found";
    case kStateUnreadable: return "Connection manager state is unavailable";
    case kSimPukLocked: return "SIM is PUK locked";
    case kNoSim: return "No SIM card";
    case kConfigFileUnreadable: return "Configuration file cannot be read";
    case kConfigFileUnwritable: return "Configuration file cannot be written";
    default: return "Unknown error";
  }
}

bool HasDeviceRoot() { return !RootDir().empty(); }  // RootDir() makes "/" empty too

int Transact(std::string_view fn, nlohmann::json args, const std::function<int(Call&)>& body) {
  if (!HasDeviceRoot()) return kStateUnreadable;  // not even the call log
  // This stays the answer when the lock cannot be taken or the state cannot be loaded.
  int result = kStateUnreadable;
  long delay_ms = 0;
  {
    std::lock_guard<std::mutex> guard(ProcessMutex());
    Files files(RootDir());
    FileLock lock(files, /*create=*/true);
    if (lock.ok()) {
      nlohmann::json state;
      LoadResult loaded = Load(files, state);
      if (loaded != LoadResult::kUnreadable) {
        Call call{state};
        // A fresh state must be saved even if the body changes nothing, or the next call would
        // start from the defaults again.
        call.changed = loaded == LoadResult::kCreated;
        if (call.changed) SeedSavedConfigs(state);
        std::optional<int> injected;
        nlohmann::json fault;  // a copy: the entry may be removed below
        auto faults = state.find("faults");
        if (faults != state.end() && faults->is_object()) {
          auto f = faults->find(std::string(fn));
          if (f != faults->end() && f->is_object()) {
            fault = *f;
            int code = fault.value("code", 0);
            delay_ms = fault.value("delayMs", 0L);
            if (auto t = f->find("times"); t != f->end() && t->is_number_integer()) {
              // Example: with "times" 2, the first call stores 1 and the second removes the entry,
              // so the third runs without a fault. Without "times" the fault stays until something
              // else removes it.
              int left = t->get<int>() - 1;
              if (left <= 0) {
                faults->erase(f);
              } else {
                *t = left;
              }
              call.changed = true;
            }
            // Code 0 does not replace the call: the body still runs and can look at the fault
            // entry, and a delay still applies.
            if (code != 0) injected = code;
          }
        }
        if (injected) {
          result = *injected;
        } else {
          call.fault = fault.is_object() ? &fault : nullptr;
          try {
            result = body(call);
          } catch (const nlohmann::json::exception&) {
            // A state edited by hand with a member of the wrong type.
            result = kStateUnreadable;
            // Drops whatever the body had changed before the exception, along with the lowered
            // "times" count.
            call.changed = false;
          }
        }
        // Saving depends on `changed`, not on the result, so a body may fail and still have its
        // changes kept. If saving fails, the caller gets that error even when the body succeeded.
        if (call.changed && !Save(files, state)) result = kStateUnreadable;
      }
    }
    AppendCallLog(files, fn, args, result);
  }
  // Sleeps after both locks are released, so a slow call does not hold up other threads and
  // processes.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return result;
}

bool Peek(const std::function<void(const nlohmann::json&)>& read) { return PeekAt(RootDir(), read); }

bool PeekAt(const std::string& root, const std::function<void(const nlohmann::json&)>& read) {
  if (root.empty()) return false;  // no device root: see HasDeviceRoot
  std::lock_guard<std::mutex> guard(ProcessMutex());
  Files files(root);
  // Opens the lock file without creating it, so a root where Transact never ran gives false and
  // stays untouched.
  FileLock lock(files, /*create=*/false);
  if (!lock.ok()) return false;
  nlohmann::json state;
  // A missing state file is not an error here: the reader sees the defaults, and they are not
  // saved. No fault is applied and no log line is written.
  if (Load(files, state) == LoadResult::kUnreadable) return false;
  try {
    read(state);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// Reads text stored directly or as {"hex": "..."}, which can carry bytes that JSON text cannot.
// Another type or a bad digit gives the empty string, so a caller cannot tell these from empty
// text.
std::string Bytes(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto hex = v.find("hex");
    if (hex == v.end() || !hex->is_string()) return {};
    const std::string& h = hex->get_ref<const std::string&>();
    std::string out;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      int hi = nibble(h[i]), lo = nibble(h[i + 1]);
      if (hi < 0 || lo < 0) return {};
      // Example: "4C" gives 4 * 16 + 12 = 76, the letter L. A single digit left at the end is not
      // used.
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  return {};
}

bool IsSecretKey(std::string_view key) {
  // Whole words of the key only: "ping.timeout" is no PIN.
  std::string word;
  auto secret = [](const std::string& w) {
    return w == "password" || w == "passwd" || w == "pin" || w == "puk" || w == "psk" ||
           w == "passphrase" || w == "secret";
  };
  for (size_t i = 0; i <= key.size(); ++i) {
    // The separator added after the end closes the last word, so "sim-PIN" is checked as "sim" and
    // "pin" and counts as secret. "pinRetries" is one word, "pinretries", and does not.
    char c = i < key.size() ? key[i] : '.';
    if (c == '.' || c == '-' || c == '_' || c == ' ') {
      if (secret(word)) return true;
      word.clear();
    } else {
      word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  }
  return false;
}

}  // namespace orvel::zrbsim
