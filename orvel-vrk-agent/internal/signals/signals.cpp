#include "orvel-vrk-agent/internal/signals/signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace orvel::agent::signals {

Shutdown::Shutdown() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) std::abort();  // only when the process is out of descriptors at its start
}

Shutdown::~Shutdown() { ::close(fd_); }

void Shutdown::Send() {
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Shutdown::TryReceive() {
  uint64_t n = 0;
  for (;;) {
    if (::read(fd_, &n, sizeof n) == sizeof n) return n > 0;
    if (errno != EINTR) return false;
  }
}

Shutdown& ShutdownSignal() {
  static Shutdown* s = new Shutdown();  // lives until exit: handler threads may still send
  return *s;
}

}  // namespace orvel::agent::signals
