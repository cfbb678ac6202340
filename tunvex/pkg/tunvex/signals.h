// The stop signals of the modes (SIGINT, SIGTERM). main blocks them before any thread
// starts; a StopSignals then takes them on a thread of its own. Until Keep is called a
// stop signal ends the process as its default action would (a tunnel still starting has
// nothing to end in order); from then on it is kept for Wait.
//
//   int main(...) { tunvex::BlockStopSignals(); ... }
//   tunvex::StopSignals signals;       // before the mode starts its threads
//   ... start-up ...
//   signals.Keep();                    // the mode now ends in order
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

  // From now on stop signals are kept for Wait.
  void Keep();
  // Waits for the next stop signal (one kept since Keep included) and returns it; keeps
  // the signals from now on, if Keep was not called.
  int Wait();

 private:
  void Loop();

  UniqueFd sig_fd_;
  UniqueFd wake_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool keep_ = false;
  int received_ = 0;
  std::thread thread_;
};

}  // namespace orvel::tunvex
