// DirWatcher: changes to the files of one directory, through the kernel's inotify. Each
// event names the file's path (the watched directory, "/", the file name) and whether it
// was a write of the file's contents; creation, removal, renaming and attribute changes
// come as events without a write.
//
//   auto w = DirWatcher::Open();
//   if (!w) log.Error("failed to create file watcher: {}", w.error());
//   (void)(*w)->Add(dir);
//   while (auto ev = (*w)->Next(stop)) {
//     if (!*ev) break;                                // stop requested
//     if ((*ev)->write && (*ev)->path == file) ...
//   }
//   // an error from Next: events were lost (or the watch broke); the watch goes on
//
// Thread safety: one thread uses a watcher at a time; `stop` may be requested from any.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace orvel {

class DirWatcher {
 public:
  struct Event {
    std::string path;
    bool write = false;
  };

  [[nodiscard]] static Result<std::unique_ptr<DirWatcher>> Open();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches the files of the directory `dir`.
  [[nodiscard]] Status Add(const std::string& dir);

  // The next event, waiting for one; nullopt once `stop` is requested. An error when the
  // kernel dropped events (its queue overflowed) or reading failed; after a failed read
  // the watcher only waits for `stop`.
  [[nodiscard]] Result<std::optional<Event>> Next(std::stop_token stop);

 private:
  DirWatcher(UniqueFd inotify, UniqueFd wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  UniqueFd inotify_;
  UniqueFd wake_;  // written when a stop is requested during a wait
  std::string dir_;
  int wd_ = -1;
  bool broken_ = false;
  std::deque<Result<Event>> queue_;
};

}  // namespace orvel
