// StopSignals: the one way a program waits for its stop signals (SIGINT and SIGTERM, or
// a set of its own). main blocks them before any thread starts, so that no thread is
// interrupted by them; a StopSignals then takes them from a signal descriptor on a thread
// of its own, outside signal context.
//
//   int main(...) { orvel::BlockStopSignals(); ... }   // before any thread starts
//   orvel::StopSignals signals;                        // kept from the start
//   ... start-up ...
//   int sig = signals.Wait();                          // SIGINT or SIGTERM
//
// A program that has nothing to end in order while it starts asks for the signals'
// default action until it calls Keep:
//
//   orvel::StopSignals signals(orvel::StopSignals::Start::kDefaultAction);
//   ... start-up: a stop signal ends the process as it would unblocked ...
//   signals.Keep();
//
// A loop that waits for other descriptors too polls fd(), readable from the first kept
// signal on; Raise acts as if a signal had arrived (a failed start-up that must run the
// stop sequence).
//
// Thread safety: every member may be called from any thread; Wait and WaitAny belong to
// one thread at a time. The object may be destroyed while no one waits.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace orvel {

// Blocks `signals` in the calling thread, and so in every thread it starts afterwards.
// Returns pthread_sigmask's error number (0: blocked).
int BlockStopSignals(std::initializer_list<int> signals = {SIGINT, SIGTERM});

// Unblocks `signals` in the calling thread: a short command ends at Ctrl-C like any other.
void UnblockStopSignals(std::initializer_list<int> signals = {SIGINT, SIGTERM});

class StopSignals {
 public:
  // What a stop signal does before Keep is called.
  enum class Start { kKept, kDefaultAction };

  // Starts taking `signals`, which must be blocked in every thread. Aborts only when the
  // process is out of descriptors; throws std::system_error when no thread can start.
  explicit StopSignals(Start start = Start::kKept, std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on stop signals are kept for Wait.
  void Keep();
  // Waits for the next stop signal (one kept before the call included) and returns it;
  // keeps the signals from now on, if Keep was not called.
  int Wait();
  // Acts as if `sig` had arrived and been kept.
  void Raise(int sig);
  // Readable from the first kept signal on, and stays so (for poll beside other waits).
  int fd() const { return kept_fd_.get(); }

 private:
  void Loop();
  void Deliver(int sig);

  UniqueFd sig_fd_;
  UniqueFd wake_fd_;
  UniqueFd kept_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool keep_ = false;
  int received_ = 0;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace orvel
