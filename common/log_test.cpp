#include "common/log.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"

namespace orvel::log {
namespace {

// "level|key=value,...|message\n": shows what a layout receives.
std::string TestLayout(const Entry& e) {
  std::string line = std::to_string(static_cast<int>(e.level)) + "|";
  for (const Field& f : e.fields) line += f.key + "=" + f.value + ",";
  return line + "|" + std::string(e.message) + "\n";
}

TEST(LogCore, LevelFieldsAndLayoutReachTheSink) {
  std::vector<std::string> lines;
  auto channel = std::make_shared<Channel>(
      Level::kWarning, TestLayout, std::make_shared<CallbackSink>([&](std::string_view l) { lines.emplace_back(l); }));
  const Logger base(channel, {{"origin", "main"}});
  const Logger derived = base.WithField("client", "tok").WithField("origin", "proxy");

  base.Log(Level::kInfo, "hidden");
  base.Log(Level::kWarning, "w");
  derived.Log(Level::kError, "a\nb");
  channel->SetLevel(Level::kDebug);  // shared by every logger of the channel
  base.Log(Level::kDebug, "d");
  EXPECT_FALSE(base.Enabled(Level::kTrace));

  // A replaced field keeps its place; the parent keeps its own fields.
  EXPECT_EQ(lines, (std::vector<std::string>{"3|origin=main,|w\n", "2|origin=proxy,client=tok,|a\nb\n",
                                             "5|origin=main,|d\n"}));
  EXPECT_EQ(FieldValue(derived.fields(), "client"), "tok");
  EXPECT_EQ(FieldValue(derived.fields(), "session"), "");
}

TEST(LogCore, FdSinkKeepsLinesWholeAndClosesWhatItOwns) {
  // Lines longer than a pipe's atomic write: without the sink's lock, writers would tear
  // each other's lines.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  const int write_end = pipe_fds[1];
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  auto sink = std::make_shared<FdSink>(-1);
  sink->SetFd(UniqueFd(write_end));
  auto channel = std::make_shared<Channel>(Level::kInfo, TestLayout, sink);

  constexpr int kThreads = 8, kLines = 100;
  const std::string payload(3 * PIPE_BUF, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Logger log(channel, {{"t", std::to_string(t)}});
      for (int i = 0; i < kLines; ++i) log.Log(Level::kInfo, std::to_string(i) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();

  // Replacing the owned descriptor closes it (the reader sees the end); a borrowed one is
  // left open.
  testutil::ScratchDir dir;
  int borrowed = ::open((dir / "borrowed").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(borrowed, 0);
  sink->SetFd(borrowed);
  if (::fcntl(write_end, F_GETFD) != -1) {
    ADD_FAILURE() << "the owned descriptor is still open";
    ::close(write_end);
  }
  reader.join();
  channel->Write(Level::kError, {}, "borrowed");
  sink->SetFd(STDERR_FILENO);
  EXPECT_NE(::fcntl(borrowed, F_GETFD), -1);
  ::close(borrowed);
  EXPECT_EQ(testutil::ReadFile(dir / "borrowed"), "2||borrowed\n");

  std::istringstream in(received);
  std::map<std::string, int> seen;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string head, rest;  // "4|t=3,|17", the payload
    words >> head >> rest;
    if (head.starts_with("4|t=") && head.find(",|") != std::string::npos && rest == payload && !(words >> rest)) {
      ++seen[head];
    } else {
      ADD_FAILURE() << "torn line: " << line.substr(0, 80);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogCore, WriteAllReportsTheFailedWrite) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(WriteAll(full, "x"), ENOSPC);
  EXPECT_EQ(WriteAll(full, ""), 0);  // nothing to write is no failure
  ::close(full);
}

TEST(LogCore, CallbackSinkCallsOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int calls = 0;
  CallbackSink sink([&](std::string_view) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++calls;
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) sink.WriteLine("l\n");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(calls, 2000);
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

TEST(LogCore, AsyncSinkNeverWaitsForItsOutputAndReportsWhatItDropped) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  const std::string line(100, 'x');
  // The pipe is full before the sink writes: its output is stuck from the first line.
  ::fcntl(wr.get(), F_SETPIPE_SZ, 4096);
  ::fcntl(wr.get(), F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'f');
  size_t filled = 0;
  for (ssize_t n; (n = ::write(wr.get(), filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
  ::fcntl(wr.get(), F_SETFL, 0);
  {
    AsyncSink sink(wr.get(), 4096, [](uint64_t n) { return "dropped " + std::to_string(n) + "\n"; });
    // Far more than the pipe and the buffer hold, with nobody reading: every call returns.
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i) sink.WriteLine(line + "\n");
    EXPECT_FALSE(sink.FlushFor(std::chrono::milliseconds(50)));  // the output is stuck
    const uint64_t dropped = sink.Dropped();
    EXPECT_GT(dropped, 0u);

    // Output moves again: what was kept comes out whole, then the count, then new lines.
    std::string out;
    std::string skipped(filled, '\0');
    ASSERT_TRUE(ReadAll(rd.get(), skipped.data(), filled));
    std::jthread reader([&] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(rd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(sink.FlushFor(std::chrono::seconds(20)));
    sink.WriteLine("after\n");
    EXPECT_TRUE(sink.FlushFor(std::chrono::seconds(20)));
    // The descriptor was left blocking: it may be the caller's parent's too.
    EXPECT_EQ(::fcntl(wr.get(), F_GETFL) & O_NONBLOCK, 0);
    wr.Reset();  // the reader sees the end; the sink has nothing left to write
    reader.join();
    // Each run of drops is reported once output moves; together they count every one.
    uint64_t reported = 0, kept = 0;
    std::istringstream in(out);
    std::string got, last;
    while (std::getline(in, got)) {
      if (got.starts_with("dropped ")) {
        reported += std::stoull(got.substr(8));
      } else if (got == line) {
        ++kept;
      } else {
        EXPECT_EQ(got, "after");
      }
      last = got;
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(kept, kLines - dropped);
    EXPECT_EQ(last, "after");
  }
}

}  // namespace
}  // namespace orvel::log
