// The stop signals of the modes (SIGINT, SIGTERM). main blocks them before any thread
// starts; a StopSignals then takes them on a thread of its own. Until Wait is called a
// stop signal ends the process as its default action would (a tunnel still starting has
// nothing to end in order); once Wait was called, it returns the signal instead.
//
//   int main(...) { tunvex::BlockStopSignals(); ... }
//   tunvex::StopSignals signals;       // before the mode starts its threads
//   ... start-up ...
//   int sig = signals.Wait();          // SIGINT or SIGTERM
//
// Thread safety: Wait belongs to one thread; the object may be destroyed while no one
// waits.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/unique_fd.h"

namespace orvel::tunvex {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts.
void BlockStopSignals();

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for the next stop signal and returns it.
  int Wait();

 private:
  void Loop();

  UniqueFd sig_fd_;
  UniqueFd wake_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  int received_ = 0;
  std::thread thread_;
};

}  // namespace orvel::tunvex
