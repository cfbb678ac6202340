#include "orvel-vrk-agent/internal/metrics/event/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace orvel::agent::event {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.Next()) lines.push_back(*line);
  return lines;
}

// The output written by another thread (in pieces, so that lines cross reads), then
// closed; the reader's lines. The reader's end closes before the writer is joined, so a
// reader that stops early never leaves the writer blocked.
std::vector<std::string> ReadThroughPipe(const std::string& output) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd r(fds[0]);
  std::thread writer([w = UniqueFd(fds[1]), &output] {
    for (size_t at = 0; at < output.size(); at += 7000) {
      std::string_view piece = std::string_view(output).substr(at, 7000);
      if (::send(w.get(), piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
    }
  });
  LineReader reader(r.get());
  auto lines = ReadAll(reader);
  r.Reset();
  writer.join();
  return lines;
}

TEST(LineReader, LinesCarriageReturnsAndTheLastLine) {
  const std::string text = "reboot   system boot\r\n\nshutdown system down\nlast";
  EXPECT_THAT(ReadThroughPipe(text), ElementsAre("reboot   system boot", "", "shutdown system down", "last"));
  EXPECT_THAT(SplitLines(text), ElementsAre("reboot   system boot", "", "shutdown system down", "last"));
  EXPECT_THAT(SplitLines("a\n"), ElementsAre("a"));
}

// A line fits with its line feed in 64 KiB; one byte more ends the reading there, the
// lines before it kept.
TEST(LineReader, LineTooLongEndsTheReading) {
  const std::string fits(kMaxLineBytes - 1, 'a');
  const std::string too_long(kMaxLineBytes, 'b');
  for (const std::string& text : {"x\n" + fits + "\ny\n", "x\n" + fits}) {
    auto lines = ReadThroughPipe(text);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].size(), fits.size());
    EXPECT_EQ(SplitLines(text).size(), lines.size());
  }
  for (const std::string& text : {"x\n" + too_long + "\ny\n", "x\n" + too_long}) {
    EXPECT_THAT(ReadThroughPipe(text), ElementsAre("x"));
    EXPECT_THAT(SplitLines(text), ElementsAre("x"));
  }
}

// The wake-up descriptor ends a reader that waits on an output whose writer stays open.
TEST(LineReader, WakeEndsAWaitingReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  ASSERT_EQ(::write(w.get(), "one\n", 4), 4);
  LineReader reader(r.get(), wake.get());
  EXPECT_EQ(reader.Next(), "one");
  std::thread waker([&] {
    uint64_t one = 1;
    EXPECT_EQ(::write(wake.get(), &one, sizeof one), 8);
  });
  EXPECT_EQ(reader.Next(), std::nullopt);
  waker.join();
  EXPECT_EQ(reader.Next(), std::nullopt);
}

}  // namespace
}  // namespace orvel::agent::event
