// One log line of the tunnel (its layout, one field, debug on) written to /dev/null, from
// 1 and 4 threads: through the log core (channel, fields, sink) against the same bytes
// formatted and written by hand under one lock, the floor a logger cannot go below.
//
//   build-release/bin/log_bench
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/log.h"
#include "tunvex/internal/util/log.h"

namespace {

using orvel::tunvex::util::Level;
using orvel::tunvex::util::LogEntry;
using orvel::tunvex::util::LogField;
using orvel::tunvex::util::LogFormat;

int DevNull() {
  static const int fd = [] {
    int f = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

void BM_LineThroughCore(benchmark::State& state) {
  static const auto log = orvel::tunvex::util::LogNew(true, std::make_shared<orvel::log::FdSink>(DevNull()))
                              .WithField("session", "token/3f1c");
  for (auto _ : state) log.Infof("read {} bytes from the remote end", 32768);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineThroughCore)->Threads(1)->Threads(4)->UseRealTime();

void BM_LineByHand(benchmark::State& state) {
  static std::mutex mu;
  static const std::vector<LogField> fields{{"session", "token/3f1c"}};
  const LogFormat format{.TimestampFormat = "", .Debug = true};
  for (auto _ : state) {
    const std::string message = fmt::format("read {} bytes from the remote end", 32768);
    const std::string line = format.Format(
        LogEntry{.level = Level::kInfo, .time = std::chrono::system_clock::now(), .message = message, .fields = &fields});
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(::write(DevNull(), line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineByHand)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
