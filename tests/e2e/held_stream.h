// One live stream held by a curl of its own, over HTTPS through nginx or on the daemon's
// socket: what has come so far, and whether the answer has ended (the curl saw its end
// and exited). The curl is killed when the object goes.
//
//   HeldStream s({"--unix-socket", sock, "http://_/api/v1/core-db?event=true"});
//   ASSERT_TRUE(s.WaitText(": connected"));
//   ... EXPECT_TRUE(s.WaitEnded());
//
// Test-only; its methods may be called from any thread.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/testing.h"

namespace orvel::e2e {

class HeldStream {
 public:
  // curl -sN --http1.1 with `args` (the URL last).
  explicit HeldStream(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sN", "--http1.1", "--max-time", "600"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::Start({.argv = argv, .output = Process::Output::kOutStream});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_.emplace(std::move(*p));
    reader_ = std::jthread([this, out = process_->TakeOut()] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
      const Process::Exit exit = process_->Wait();
      std::lock_guard lock(mu_);
      exit_ = exit;
    });
  }
  // A stream over HTTPS on 127.0.0.1:`port` with a bearer token.
  HeldStream(int port, std::string_view path, const std::string& bearer)
      : HeldStream({"-k", "-H", "Authorization: Bearer " + bearer,
                    "https://127.0.0.1:" + std::to_string(port) + std::string(path)}) {}
  ~HeldStream() {
    if (process_) (void)process_->Signal(SIGKILL);
  }
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;

  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // How the curl ended; nullopt while the stream runs.
  std::optional<Process::Exit> Ended() const {
    std::lock_guard lock(mu_);
    return exit_;
  }
  bool WaitText(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return testutil::WaitFor([&] { return Text().find(text) != std::string::npos; }, limit);
  }
  bool WaitEnded(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return testutil::WaitFor([&] { return Ended().has_value(); }, limit);
  }

 private:
  std::optional<Process> process_;
  mutable std::mutex mu_;
  std::string text_;
  std::optional<Process::Exit> exit_;
  std::jthread reader_;  // last: joined before the rest goes
};

}  // namespace orvel::e2e
