/*
 * Cuts a byte stream or a finished text into lines, both under the same length limit. Next hands
 * out buffered lines through TakeLine first and polls and reads only when none is complete, so one
 * read may serve several calls. Once ended_ is set, the reader stays finished.
 */
#include "orvel-vrk-agent/internal/metrics/event/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::agent::event {
namespace {

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> LineReader::TakeLine() {
  size_t nl = buf_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  // The copy must come before the erase, since the view points into buf_.
  std::string line(DropCR(std::string_view(buf_).substr(0, nl)));
  buf_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> LineReader::Next() {
  if (ended_) return std::nullopt;
  while (true) {
    if (auto line = TakeLine()) return line;
    if (buf_.size() >= kMaxLineBytes) break;  // no line feed within the limit
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(pfds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the output, so a stop wins when both are ready; a partial line in buf_ is
    // then dropped.
    if (wake_fd_ >= 0 && pfds[1].revents != 0) break;
    if (pfds[0].revents == 0) continue;
    // Never read past the limit: what lies beyond belongs to a line that is cut off.
    char chunk[16384];
    size_t room = kMaxLineBytes - buf_.size();
    ssize_t got = ::read(fd_, chunk, room < sizeof chunk ? room : sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      // The last line without its line feed.
      if (got == 0 && !buf_.empty()) {
        std::string line(DropCR(buf_));
        buf_.clear();
        return line;
      }
      return std::nullopt;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
  ended_ = true;
  buf_.clear();
  return std::nullopt;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl;
    // Counts a line feed even for an unterminated last line, as Next does: 65535 bytes pass, 65536
    // end the loop.
    if (len + 1 > kMaxLineBytes) break;
    lines.push_back(DropCR(text.substr(0, len)));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

}  // namespace orvel::agent::event
