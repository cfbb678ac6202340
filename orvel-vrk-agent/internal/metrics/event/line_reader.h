// Line-by-line reading of a tool's output, as the event monitors read "last" and
// "journalctl": a line feed ends a line and a carriage return before it is dropped; the
// last line needs no line feed. A line that does not fit in 64 KiB together with its line
// feed ends the reading as the end of the output would.
//
//   LineReader reader(stdout_fd, wake_fd);     // wake_fd: readable once the reader must stop
//   while (std::optional<std::string> line = reader.Next()) Handle(*line);
//
//   for (std::string_view line : SplitLines(output)) ...   // output already read
//
// A LineReader belongs to one thread; it owns neither descriptor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::agent::event {

// A line together with its line feed may take up to this many bytes.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

class LineReader {
 public:
  // `wake_fd` (or -1): when it becomes readable, Next returns nullopt at once, even while
  // the output's writer keeps its end open.
  explicit LineReader(int fd, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd) {}

  // The next line; nullopt at the end of the output, on a read error, on a line too long,
  // or once `wake_fd` is readable. After nullopt every call returns nullopt.
  std::optional<std::string> Next();

 private:
  // Takes a complete line out of the buffer when one is there.
  std::optional<std::string> TakeLine();

  int fd_;
  int wake_fd_;
  std::string buf_;
  bool ended_ = false;
};

// The lines of `text` by the same rules, up to a line too long.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace orvel::agent::event
