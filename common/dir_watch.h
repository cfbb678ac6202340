// DirWatcher: changes to the files of directories, through the kernel's inotify. Each
// event names the file's path (the watched directory, "/", the file name; the directory
// alone when the directory itself was removed or moved) and whether it was a write of
// the file's contents; creation, removal, renaming and attribute changes come as events
// without a write. A directory removed stops being watched; Add it again once it is back.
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
// Thread safety: one thread uses a watcher at a time; `stop` may be requested, and
// CaughtUp asked, from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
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

  // Watches the files of the directory `dir` too (adding one watched already is harmless).
  [[nodiscard]] Status Add(const std::string& dir);

  // The next event, waiting for one; nullopt once `stop` is requested. An error when the
  // kernel dropped events (its queue overflowed) or reading failed; after a failed read
  // the watcher only waits for `stop`.
  [[nodiscard]] Result<std::optional<Event>> Next(std::stop_token stop);

  // Whether a failed read broke the watch (Next then only waits for the stop).
  bool broken() const { return broken_; }

  // Whether every change so far has been handed out by Next and its caller has come back
  // for the next one: no event waits in the kernel or in the watcher's queue. A change
  // made before the call is seen by it, or already handed out and taken care of. May be
  // called from any thread while another thread waits in Next.
  bool CaughtUp() const;

 private:
  DirWatcher(UniqueFd inotify, UniqueFd wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  UniqueFd inotify_;
  UniqueFd wake_;  // written when a stop is requested during a wait
  std::map<int, std::string> dirs_;  // by watch descriptor
  bool broken_ = false;
  // Set from before the kernel's events are read until the caller of Next comes back
  // with the queue empty: events are then on their way to the caller.
  std::atomic<bool> busy_{false};
  std::deque<Result<Event>> queue_;
};

}  // namespace orvel
