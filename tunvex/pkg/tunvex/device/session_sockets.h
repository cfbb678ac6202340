// SessionSockets: the TCP connections of device mode's open sessions by session
// identifier, so that a session can be cut from any thread without the locks of the
// client table: the MQTT network thread ends a session whose data it had to drop while
// the message worker is blocked writing to that very session's slow service, and the
// stop of the process frees a worker blocked on a service that does not read. It also
// keeps the sessions' NEXITs that could not be published while the broker connection was
// down, until the next connection sends them.
//
//   device::SessionSockets sockets;
//   const uint64_t since = sockets.Losses();            // a session starts dialling
//   if (!sockets.AddUnlessLost("7", fd, since)) ...     // lost meanwhile: it ends
//   sockets.Cut("7");            // its reader sees the end, the worker's write fails
//   sockets.Remove("7", fd);     // before the descriptor is closed
//   sockets.CutAll();            // the broker connection was lost
//   sockets.HoldExit("7");       // its NEXIT waits for the next connection
//   for (auto& id : sockets.TakeHeldExits()) ...
//
// Thread safety: every member may be called from any thread; none waits for more than
// the table's own short lock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace orvel::tunvex::device {

class SessionSockets {
 public:
  // Adds the connection of a session whose dial began when Losses() was `since`; false,
  // and nothing added, when the broker connection was lost since: the session's data of
  // that time may be gone, so it must end.
  [[nodiscard]] bool AddUnlessLost(const std::string& id, int fd, uint64_t since) {
    std::lock_guard lock(mu_);
    if (losses_ != since) return false;
    fds_[id] = fd;
    return true;
  }
  // How many times CutAll ran.
  uint64_t Losses() {
    std::lock_guard lock(mu_);
    return losses_;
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
    if (auto it = fds_.find(id); it != fds_.end()) CutFd(it->second);
  }
  // Cuts every connection: data of any session may have been lost with the broker
  // connection, and a stream must end rather than go on with a hole.
  void CutAll() {
    std::lock_guard lock(mu_);
    ++losses_;
    for (const auto& [id, fd] : fds_) CutFd(fd);
  }
  void ShutdownAll() {
    std::lock_guard lock(mu_);
    for (const auto& [id, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
  }

  // Keeps the NEXIT of `id` that could not be published; once is enough for any number
  // of calls.
  void HoldExit(const std::string& id) {
    std::lock_guard lock(mu_);
    held_exits_.insert(id);
  }
  // The held NEXITs, each handed to one caller only.
  std::set<std::string> TakeHeldExits() {
    std::lock_guard lock(mu_);
    return std::exchange(held_exits_, {});
  }

  // Cuts `fd`: the service sees a reset.
  static void CutFd(int fd) {
    const linger reset{.l_onoff = 1, .l_linger = 0};  // the close then sends a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;  // held for table changes and shutdown calls only
  std::map<std::string, int> fds_;
  std::set<std::string> held_exits_;
  uint64_t losses_ = 0;
};

}  // namespace orvel::tunvex::device
