#include "common/dir_watch.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel {
namespace {

void Touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

// A change made is either still waiting for the reader or handed out and taken care of:
// whoever asks CaughtUp after the change never learns "caught up" before the reader has
// had the change in hand. Several directories are watched at once, one added later.
TEST(DirWatcherTest, CaughtUpOnlyOnceTheReaderHasTakenEveryChange) {
  testutil::ScratchDir scratch("dir_watch_test");
  const std::filesystem::path dir(scratch.path());
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  auto opened = DirWatcher::Open();
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DirWatcher> w = std::move(*opened);
  ASSERT_TRUE(w->Add((dir / "a").string()));
  EXPECT_TRUE(w->CaughtUp());

  std::atomic<int> taken{0};
  std::latch hold(1);
  std::atomic<bool> holding{false};
  std::jthread reader([&](std::stop_token stop) {
    while (auto ev = w->Next(stop)) {
      if (!*ev) return;
      if ((*ev)->path == (dir / "a" / "held").string()) {
        holding = true;
        hold.wait();  // the reader takes its time with this one
      }
      ++taken;
    }
  });

  Touch(dir / "a" / "held");
  EXPECT_FALSE(w->CaughtUp()) << "the change is on its way or in the reader's hands";
  ASSERT_TRUE(testutil::WaitFor([&] { return holding.load(); }));
  EXPECT_FALSE(w->CaughtUp()) << "the reader has it, but has not taken care of it";
  hold.count_down();
  ASSERT_TRUE(testutil::WaitFor([&] { return w->CaughtUp(); }));
  EXPECT_GE(taken.load(), 1);

  ASSERT_TRUE(w->Add((dir / "b").string()));
  const int before = taken.load();
  Touch(dir / "b" / "later");
  ASSERT_TRUE(testutil::WaitFor([&] { return w->CaughtUp() && taken.load() > before; }));
}

}  // namespace
}  // namespace orvel
