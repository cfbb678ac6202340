// SessionSockets: the TCP connections of device mode's open sessions by session
// identifier, so that a session can be cut from any thread without the locks of the
// client table: the MQTT network thread ends a session whose data it had to drop while
// the message worker is blocked writing to that very session's slow service, and the
// stop of the process frees a worker blocked on a service that does not read.
//
//   device::SessionSockets sockets;
//   sockets.Add("7", fd);        // a session is connected
//   sockets.Cut("7");            // its reader sees the end, the worker's write fails
//   sockets.Remove("7", fd);     // before the descriptor is closed
//
// Thread safety: every member may be called from any thread; none waits for more than
// the table's own short lock.
#pragma once

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>

namespace orvel::tunvex::device {

class SessionSockets {
 public:
  void Add(const std::string& id, int fd) {
    std::lock_guard lock(mu_);
    fds_[id] = fd;
  }
  // Forgets `fd` for `id`, unless `id` names a newer connection already.
  void Remove(const std::string& id, int fd) {
    std::lock_guard lock(mu_);
    if (auto it = fds_.find(id); it != fds_.end() && it->second == fd) fds_.erase(it);
  }
  // Cuts the connection of `id`: the service sees it reset at once rather than after
  // the data still buffered for it (which a slow service would read for minutes), and
  // the session's reader and a blocked writer wake.
  void Cut(const std::string& id) {
    std::lock_guard lock(mu_);
    if (auto it = fds_.find(id); it != fds_.end()) {
      const linger reset{.l_onoff = 1, .l_linger = 0};  // the close then sends a reset
      ::setsockopt(it->second, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::shutdown(it->second, SHUT_RDWR);
    }
  }
  void ShutdownAll() {
    std::lock_guard lock(mu_);
    for (const auto& [id, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;  // held for table changes and shutdown calls only
  std::map<std::string, int> fds_;
};

}  // namespace orvel::tunvex::device
