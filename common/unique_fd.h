// UniqueFd: owns one file descriptor and closes it exactly once, when it goes out of
// scope, is reset, or is closed on purpose. Moving hands the descriptor over; it is
// never copied, so two owners can never close one descriptor (nor a number the kernel
// has meanwhile given to another file).
//
//   UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return Fail(...);
//   ::read(fd.get(), buf, n);
//   if (int err = fd.Close(); err != 0) ...   // a delayed write error, reported once
//
// One object belongs to one thread at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void Reset(int fd = -1) {
    // The descriptor is gone after close even when close reports an error: never
    // retry it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes now and returns close's own error (0 when none), for callers that must
  // know whether buffered data reached the file.
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace orvel
