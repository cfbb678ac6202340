/*
 * Turns the kernel's inotify records into path events, handed out one per call of Next. Next
 * serves its queue first; once that is empty it polls the inotify descriptor together with an
 * eventfd that a stop request writes to, and a single read may queue several events. CaughtUp,
 * which may run on another thread, consults busy_ and the kernel but not queue_, which has no
 * lock.
 */
#include "common/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

#include "common/text_forms.h"

namespace orvel {

Result<std::unique_ptr<DirWatcher>> DirWatcher::Open() {
  UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in.valid()) return Fail(Errorf("inotify_init1: {}", ErrnoText(errno)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(in), std::move(wake)));
}

Status DirWatcher::Add(const std::string& dir) {
  const uint32_t mask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                        IN_MOVE_SELF | IN_ONLYDIR;
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
  if (wd < 0) return Fail(Errorf("{}: {}", dir, ErrnoText(errno)));
  // Adding a watched directory again yields the same descriptor, so this replaces the entry and
  // later events carry the newest spelling of the path.
  dirs_[wd] = dir;
  return {};
}

bool DirWatcher::CaughtUp() const {
  if (busy_.load()) return false;
  pollfd fd = {inotify_.get(), POLLIN, 0};
  if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) return false;
  // Checked again because the reader may raise busy_ and empty the kernel's queue between the
  // first check and the poll.
  return !busy_.load();
}

Result<std::optional<DirWatcher::Event>> DirWatcher::Next(std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [fd = wake_.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    // A stop wins over queued events, which stay for a later call.
    if (stop.stop_requested()) return std::nullopt;
    if (!queue_.empty()) {
      Result<Event> next = std::move(queue_.front());
      queue_.pop_front();
      if (!next) return Fail(next.error());
      return std::optional<Event>(std::move(*next));
    }
    // The caller has taken care of every event handed out.
    busy_.store(false);
    // A broken watcher only waits for the stop (poll skips a negative descriptor).
    pollfd fds[2] = {{broken_ ? -1 : inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      broken_ = true;
      return Fail(Errorf("poll: {}", ErrnoText(errno)));
    }
    if (fds[1].revents != 0) {
      uint64_t drained;
      // A count left over from an earlier call's stop would make each poll return at once; the
      // loop's top checks this call's own token.
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &drained, sizeof drained);
      continue;
    }
    if (broken_ || fds[0].revents == 0) continue;
    busy_.store(true);  // before the read: a CaughtUp that misses the events sees this
    alignas(inotify_event) char buf[16384];
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      broken_ = true;
      return Fail(Errorf("read: {}", ErrnoText(errno)));
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      // Advanced before the checks below, whose `continue` would otherwise reread this record. A
      // 16-byte header with a len of 16 moves off from 0 to 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      // An overflow record has wd -1, so the lookup below would drop it silently.
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        queue_.push_back(Fail(Error::New("event queue overflow")));
        continue;
      }
      auto dir = dirs_.find(ev.wd);
      if (dir == dirs_.end()) continue;
      if ((ev.mask & IN_IGNORED) != 0) {  // the kernel dropped the watch (its directory is gone)
        dirs_.erase(dir);
        continue;
      }
      std::string path = dir->second;
      if (ev.len > 0) path.append("/").append(name, ::strnlen(name, ev.len));
      queue_.push_back(Event{std::move(path), (ev.mask & IN_MODIFY) != 0});
    }
  }
}

}  // namespace orvel
