// The process-wide shutdown channel: a command handler (the cloud's Delete command) asks
// the running daemon to stop in order by sending one value; the daemon run is the only
// reader. Sending never blocks: a value already waiting absorbs a second one.
//
//   signals::ShutdownSignal().Send();          // from any thread
//   poll({signals::ShutdownSignal().fd(), POLLIN})  // the daemon run waits on it
//
// All members are safe from any thread.
#pragma once

namespace orvel::agent::signals {

class Shutdown {
 public:
  Shutdown();
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  void Send();
  // Takes the waiting value; false when there is none.
  bool TryReceive();
  // Readable while a value waits.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The one channel of the process.
Shutdown& ShutdownSignal();

}  // namespace orvel::agent::signals
