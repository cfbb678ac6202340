// The log core every program writes through: levels, fields, the line layout a program
// chooses, and a sink that takes whole lines. Each program keeps a small front of its own
// (its layout, where its level and output come from, the names its call sites use); how
// an entry becomes a line and how the line reaches its output is here, once.
//
//   auto channel = std::make_shared<log::Channel>(log::Level::kInfo, MyLayout,
//                                                 std::make_shared<log::FdSink>(STDOUT_FILENO));
//   log::Logger log(channel, {{"origin", "main"}});
//   log.Log(log::Level::kWarning, "broker refused");   // MyLayout's line on standard output
//
// A line is formatted on the caller's thread and handed to the sink whole. FdSink and
// CallbackSink write it at once under their lock; AsyncSink queues it for a writer thread
// (and drops and counts what does not fit), for a program whose callers must never wait
// for their output: a program's front calls Flush before it ends the process.
//
// Thread safety: Channel, Logger and the sinks may be used from any number of threads at
// once, also while Channel::SetLevel or FdSink::SetFd run; lines never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace orvel::log {

// From the most to the least severe: a channel passes the entries whose level is at most
// its own.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" for a value
// outside them.
std::string_view LevelName(Level level);
// The same in capitals ("WARNING", "UNKNOWN").
std::string_view LevelNameUpper(Level level);
// The four-letter tags of the text layouts for debug, warning and error ("DBUG", "WARN",
// "ERRO"); the name in capitals for the others.
std::string_view LevelTag(Level level);

struct Field {
  std::string key;
  std::string value;
};

// The value of the field `key`, or "" when there is none.
std::string_view FieldValue(std::span<const Field> fields, std::string_view key);

// One entry as a layout receives it.
struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time{};
  std::string_view message;
  std::span<const Field> fields;
};

// A line layout: the bytes of one line, line end included.
using Formatter = std::function<std::string(const Entry& entry)>;

// Takes whole lines and brings them to an output.
class Sink {
 public:
  virtual ~Sink() = default;
  // One whole line, line end included. Called from any thread; lines stay whole. Output
  // errors stay inside the sink: a failing log must not fail its caller.
  virtual void WriteLine(std::string_view line) = 0;
  // Returns once every line taken so far is out of the sink's hands.
  virtual void Flush() {}
};

// Lines written to a file descriptor, one at a time.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void WriteLine(std::string_view line) override;

  // From now on lines go to `fd`, which the caller keeps open; a descriptor the sink owned
  // is closed.
  void SetFd(int fd);
  // The same with a descriptor the sink owns from now on (closed when replaced).
  void SetFd(UniqueFd fd);

 private:
  std::mutex mu_;  // serialises lines; guards fd_ and owned_
  int fd_;
  UniqueFd owned_;
};

// Lines queued in a bounded buffer and written to `fd` by a thread of the sink's own, so
// that no caller ever waits for the output (a pipe nobody reads, a stalled terminal).
// When the buffer is full a line is dropped and counted; once the output takes lines
// again the count follows the lines written before it, as the line `report` makes of it.
// The descriptor is left as it is (blocking): it may be shared with the caller's parent.
//
//   auto sink = std::make_shared<log::AsyncSink>(STDOUT_FILENO, 512 << 10,
//                                                [](uint64_t n) { return Layout(n); });
//
// Destroying the sink writes what is queued and waits for its writer, so it must not be
// destroyed while its output may be stuck: a program keeps its own for the process's life.
class AsyncSink final : public Sink {
 public:
  using Report = std::function<std::string(uint64_t dropped)>;
  AsyncSink(int fd, size_t max_bytes, Report report);
  ~AsyncSink() override;
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  void WriteLine(std::string_view line) override;
  // Waits until every line taken so far is written, at most `limit`; false when the
  // output did not take them in time.
  bool FlushFor(std::chrono::milliseconds limit);
  // FlushFor a second: a stuck output must not hold the end of the process.
  void Flush() override { (void)FlushFor(std::chrono::seconds(1)); }
  // Lines dropped since the sink was made.
  uint64_t Dropped() const;

 private:
  void Loop(std::stop_token stop);

  const int fd_;
  const size_t max_bytes_;
  const Report report_;
  mutable std::mutex mu_;  // guards what follows; never held while writing
  std::condition_variable_any wake_;     // lines or a stop for the writer
  std::condition_variable_any written_;  // the writer finished a batch
  std::string queued_;
  uint64_t unreported_ = 0;  // dropped lines not yet reported
  uint64_t dropped_ = 0;
  uint64_t taken_ = 0;   // batches taken, counting the one queued
  uint64_t done_ = 0;    // batches written
  std::jthread writer_;  // last: ends first
};

// Lines handed to a function (tests, or an output of the caller's own), one call at a time.
class CallbackSink final : public Sink {
 public:
  explicit CallbackSink(std::function<void(std::string_view line)> fn) : fn_(std::move(fn)) {}
  void WriteLine(std::string_view line) override;

 private:
  std::mutex mu_;  // one call at a time
  const std::function<void(std::string_view)> fn_;
};

// Where the lines of a logger go: the level that passes, the layout and the sink. Shared
// by every logger derived from one another.
class Channel {
 public:
  Channel(Level level, Formatter format, std::shared_ptr<Sink> sink)
      : level_(level), format_(std::move(format)), sink_(std::move(sink)) {}

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= static_cast<int>(level_.load(std::memory_order_relaxed));
  }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

  // Formats an entry of now and hands its line to the sink, when `level` passes.
  void Write(Level level, std::span<const Field> fields, std::string_view message) const;
  // See Sink::Flush.
  void Flush() const { sink_->Flush(); }

  Sink& sink() const { return *sink_; }

 private:
  std::atomic<Level> level_;
  const Formatter format_;
  const std::shared_ptr<Sink> sink_;
};

// A channel with fields of its own: an immutable value, cheap to copy.
// The formatting calls of a program's logger, one per level, for a `Self` that has
// `bool Enabled(Level) const` and `void Log(Level, std::string_view) const`. The message
// is formatted only when its level passes.
//
//   class Logger : public log::LevelCalls<Logger> { ... };
//   log.Warn("broker {} refused", url);
template <class Self>
class LevelCalls {
 public:
  template <class... Args>
  void Trace(fmt::format_string<Args...> f, Args&&... args) const {
    Call(Level::kTrace, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Call(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Call(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    Call(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Call(Level::kError, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void Call(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    const Self& self = static_cast<const Self&>(*this);
    if (self.Enabled(level)) self.Log(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Channel> channel, std::vector<Field> fields = {})
      : channel_(std::move(channel)), fields_(std::move(fields)) {}

  // This logger with the field `key` set to `value` (replacing a field of that key, in
  // its place); the channel is shared.
  Logger WithField(std::string_view key, std::string value) const;

  bool Enabled(Level level) const { return channel_->Enabled(level); }
  void Log(Level level, std::string_view message) const { channel_->Write(level, fields_, message); }

  const std::vector<Field>& fields() const { return fields_; }
  Channel& channel() const { return *channel_; }

 private:
  std::shared_ptr<Channel> channel_;
  std::vector<Field> fields_;
};

}  // namespace orvel::log
