/*
 * Carries log entries from a Channel to an output. Channel::Write skips levels that are off,
 * formats the rest and passes the line to its sink, which writes it to a descriptor, hands it to a
 * callback, or queues it for a writer thread. In AsyncSink one mutex guards the queue and the
 * counters, but the output is written outside it, so a slow output does not hold up callers.
 */
#include "common/log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "common/fs.h"

namespace orvel::log {

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warning",
                                                             "info",  "debug", "trace"};
  // The order must follow the numeric values of Level, which index the table.
  auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

std::string_view LevelNameUpper(Level level) {
  static constexpr std::array<std::string_view, 7> kNames = {"PANIC", "FATAL", "ERROR", "WARNING",
                                                             "INFO",  "DEBUG", "TRACE"};
  auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view("UNKNOWN");
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kDebug: return "DBUG";
    case Level::kWarning: return "WARN";
    case Level::kError: return "ERRO";
    default: return LevelNameUpper(level);
  }
}

// The first match wins; an absent key and an empty value both come back as an empty view.
std::string_view FieldValue(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

void FdSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  (void)WriteAll(fd_, line);  // log output errors have nowhere to go
}

void FdSink::SetFd(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  owned_.Reset();
}

void FdSink::SetFd(UniqueFd fd) {
  std::lock_guard lock(mu_);
  // Read before the move, which hands the descriptor over to `owned_`.
  fd_ = fd.get();
  owned_ = std::move(fd);
}

AsyncSink::AsyncSink(int fd, size_t max_bytes, Report report)
    : fd_(fd), max_bytes_(max_bytes), report_(std::move(report)) {
  writer_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

AsyncSink::~AsyncSink() {
  writer_.request_stop();
  wake_.notify_all();
  writer_.join();  // the writer writes what is left first
}

void AsyncSink::WriteLine(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    // Only waiting lines count, not the batch being written. With a limit of 100 and 90 bytes
    // queued, a line of 20 is dropped and one of 10 still fits.
    if (queued_.size() + line.size() > max_bytes_) {
      ++dropped_;
      ++unreported_;
      return;
    }
    queued_ += line;
  }
  wake_.notify_one();
}

uint64_t AsyncSink::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool AsyncSink::FlushFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Everything queued now is in the batch after those taken so far.
  const uint64_t target = queued_.empty() && unreported_ == 0 ? taken_ : taken_ + 1;
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void AsyncSink::Loop(std::stop_token stop) {
  std::string batch;
  while (true) {
    uint64_t dropped = 0;
    {
      std::unique_lock lock(mu_);
      // A stop request ends the wait at once, but the loop goes on taking batches until nothing is
      // left.
      wake_.wait(lock, stop, [&] { return !queued_.empty() || unreported_ != 0; });
      if (queued_.empty() && unreported_ == 0) return;  // stopped with nothing left
      batch.clear();
      batch.swap(queued_);
      dropped = std::exchange(unreported_, 0);
      ++taken_;
    }
    // Lines dropped while the output was stuck came after the ones in this batch.
    (void)WriteAll(fd_, batch);  // log output errors have nowhere to go
    if (dropped != 0 && report_) (void)WriteAll(fd_, report_(dropped));
    {
      std::lock_guard lock(mu_);
      ++done_;
    }
    written_.notify_all();
    // A large batch leaves no large buffer behind.
    if (batch.capacity() > max_bytes_ / 4) std::string().swap(batch);
  }
}

void CallbackSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  fn_(line);
}

void Channel::Write(Level level, std::span<const Field> fields, std::string_view message) const {
  if (!Enabled(level)) return;
  sink_->WriteLine(format_(Entry{.level = level, .time = std::chrono::system_clock::now(), .message = message,
                                 .fields = fields}));
}

Logger Logger::WithField(std::string_view key, std::string value) const {
  Logger copy = *this;
  // Replacing in place keeps the field's position and adds no second entry for the key; the
  // original logger stays unchanged.
  for (Field& f : copy.fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      return copy;
    }
  }
  copy.fields_.push_back(Field{std::string(key), std::move(value)});
  return copy;
}

}  // namespace orvel::log
