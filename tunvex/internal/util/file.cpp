/*
 * Reads a whole file into a string in chunks, and gives up as soon as the next chunk would pass
 * the limit.
 */
#include "tunvex/internal/util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::tunvex::util {

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) return out;
    // The subtraction cannot wrap, since out never exceeds limit. With limit 10 and 8 bytes held,
    // 2 more pass and 3 fail.
    if (static_cast<size_t>(n) > limit - out.size()) {
      return Fail(Errorf("read {}: file is larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace orvel::tunvex::util
