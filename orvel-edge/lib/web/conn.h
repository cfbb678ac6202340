// One connection of the HTTP server (server.h): the record the server keeps of it
// (ConnSlot) and the loop that serves its requests one after another (Connection):
// read a request header (and, when a route takes it, a body that is not a multipart
// form), run the router, write the answer, and decide whether the connection goes on.
//
// Internal to the web library. A Connection runs on the worker thread that accepted
// the socket; the server's other threads (the hang-up watcher, the monitor that evicts
// connections at the cap, Shutdown) reach the connection only through its ConnSlot,
// whose state is atomic and whose socket, wake-up and request cancel are guarded by the
// slot's own lock; none of them writes on the connection. No server-wide lock is taken
// while a request is served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/context.h"
#include "common/mutex.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::web {

using Clock = std::chrono::steady_clock;

// The server's record of one worker thread and the connection it serves.
class ConnSlot {
 public:
  enum class State : uint8_t {
    kFree,      // no connection (the worker waits for one)
    kAwaiting,  // no complete request yet: new, between requests, or reading one;
                // the monitor may evict it at the connection cap
    kActive,    // a request is being handled or answered (a long answer that ends by
                // itself included)
    kStream,    // a Stream answer is being produced: it has no end a shutdown could
                // wait for
    kDraining,  // answered; reading what is left of a body nobody wanted, or lingering
                // before the close: the monitor may evict it at the cap, first of all
    kEvicted,   // evicted at the cap while kAwaiting: its worker, woken, answers a
                // request it had begun to read with a refusal, and closes
    kClosing,   // evicted while draining, or cut by the server; the worker will close it
  };

  // Worker side. Takes `fd` (a connected socket) and `wake` (an eventfd that the
  // worker's waits for a request watch beside the socket; -1: none); returns the watch
  // key of the hang-up watcher for this connection.
  uint64_t Open(int fd, uint32_t index, int wake);
  // Closes the socket: with a reset instead of an orderly end when `reset`.
  void Close(bool reset);
  // The worker's own view, no lock needed: only the worker changes fd_.
  int fd() const ORVEL_NO_THREAD_SAFETY_ANALYSIS { return fd_; }
  State state() const { return state_.load(std::memory_order_acquire); }
  // `from` -> `to`; false when the server took the connection away meanwhile.
  bool Move(State from, State to);
  Clock::time_point since() const { return Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed))); }
  // The cancel of the request in progress; ended at once when the client already
  // hung up.
  void SetRequestCancel(orvel::Context::CancelFunc cancel);
  void ClearRequestCancel();

  // Whether Evict took this connection (worker side, before Close).
  bool WasEvicted();
  // Worker side, around the wait for a next request's first byte, which blocks in the
  // receive itself (one system call when the request comes): Evict then shuts the
  // socket down rather than waking the worker through its wake fd, since the worker has
  // no request begun to answer. BeginIdleWait is false when Evict came first.
  bool BeginIdleWait();
  void EndIdleWait();

  // Other threads.
  // Ends a connection that has no complete request (kAwaiting) and no bytes its worker
  // has yet to read, or one that drains (kDraining) whatever it has to read; false
  // otherwise. A draining one is shut down. One that awaits is left to its worker
  // (kEvicted), woken through its wake fd with the socket untouched: the worker tells a
  // client whose request it had begun to read to come back, or just closes.
  bool Evict();
  // Whether the client sent bytes that the worker has not read yet (or hung up): a
  // request on its way, not a silent client.
  bool HasUnread();
  // Shuts the socket down (waking the worker from any wait) and ends the request's
  // ctx, whatever the state.
  void Cut();
  // Ends the ctx of the request in progress, if any.
  void CancelRequest();
  // The watcher saw the peer hang up on the connection of watch key `key`.
  void OnHangUp(uint64_t key);

  // A live stream's check (ServerOptions::stream_grant), held while the stream runs.
  // Worker side: set as the stream begins, cleared as it ends.
  void SetStreamCheck(StreamCheck check);
  void ClearStreamCheck();
  // The check of the stream in progress, if any, and the number that names that stream
  // to CancelStream.
  std::pair<StreamCheck, uint64_t> StreamCheckNow();
  // Ends the request's ctx when the stream `serial` is still the one in progress.
  void CancelStream(uint64_t serial);

  // Owned by the server (under its lock).
  std::thread thread;
  bool in_use = false;
  // Worker-only: whether the connection holds one of the server's request slots (a
  // long answer gives its slot up while it is written).
  bool counted = false;

 private:
  void ShutdownLocked() ORVEL_REQUIRES(mu_);
  bool HasUnreadLocked() ORVEL_REQUIRES(mu_);

  std::atomic<State> state_{State::kFree};
  std::atomic<Clock::rep> since_{0};
  orvel::Mutex mu_;
  int fd_ ORVEL_GUARDED_BY(mu_) = -1;  // written by the worker under mu_; it reads it without
  int wake_ ORVEL_GUARDED_BY(mu_) = -1;
  bool woken_ ORVEL_GUARDED_BY(mu_) = false;  // wake_ was written and not yet read
  bool evicted_ ORVEL_GUARDED_BY(mu_) = false;
  bool idle_wait_ ORVEL_GUARDED_BY(mu_) = false;  // between BeginIdleWait and EndIdleWait
  uint32_t generation_ ORVEL_GUARDED_BY(mu_) = 0;
  uint32_t index_ ORVEL_GUARDED_BY(mu_) = 0;
  orvel::Context::CancelFunc cancel_ ORVEL_GUARDED_BY(mu_);
  bool has_cancel_ ORVEL_GUARDED_BY(mu_) = false;
  bool hung_up_ ORVEL_GUARDED_BY(mu_) = false;
  StreamCheck stream_check_ ORVEL_GUARDED_BY(mu_);
  uint64_t stream_serial_ ORVEL_GUARDED_BY(mu_) = 0;  // counts the streams begun
};

// Where the server spools multipart file parts (ServerOptions::spool_dir, else $TMPDIR,
// else /tmp).
std::string SpoolRoot(const ServerOptions& opt);

// Sets SO_RCVTIMEO or SO_SNDTIMEO of `fd` (0: none).
void SetSocketTimeout(int fd, int option, std::chrono::milliseconds timeout);

// What a connection asks of its server.
class ConnHost {
 public:
  virtual ~ConnHost() = default;
  virtual bool ShuttingDown() const = 0;
  // Whether a stream ends as soon as it begins (Server::EndStreams, or a shutdown).
  virtual bool StreamsEnded() const = 0;
  // The kinds of long exchanges, each with places of its own.
  enum class LongKind : uint8_t { kAnswer, kStream, kUpload };
  enum class LongAdmission { kAdmitted, kServerFull, kClientFull };
  // Takes a place of `kind` for `client` and gives up the connection's request slot;
  // not kAdmitted when as many as allowed run already, in all, of that client, or
  // outside the places kept for privileged clients.
  virtual LongAdmission BeginLong(LongKind kind, const AnswerClient& client) = 0;
  // Gives the place of `key` back and takes a request slot again; false when none is
  // free (the connection then ends).
  virtual bool EndLong(LongKind kind, const std::string& key) = 0;
  // Takes `bytes` more of the body memory (ServerOptions::body_memory) for `client`;
  // not kAdmitted when they would pass the budget, the client's share, or the part open
  // to clients that are not privileged.
  virtual LongAdmission TakeBodyMemory(const AnswerClient& client, uint64_t bytes) = 0;
  // Gives `bytes` of the body memory of `key` back.
  virtual void GiveBodyMemory(const std::string& key, uint64_t bytes) = 0;
  // Counts a request of `account` among the shares of the request slots
  // (ServerOptions::request_slots); not kAdmitted when the account holds its share, or
  // accounts hold all the slots open to its `rank` (kOperator: an operator's request that
  // may change). A kPrivileged request is held to neither (an administrator's, or one
  // admitted already whose slot comes back).
  virtual LongAdmission TakeSlotShare(const std::string& account, Rank rank) = 0;
  // Counts a request of `account` off again.
  virtual void GiveSlotShare(const std::string& account) = 0;
  // A live stream with a check began (its slot holds the check).
  virtual void StreamBegan() = 0;
  // The connection's hang-up no longer matters (its last answer is being written).
  virtual void StopWatching(int fd) = 0;
  virtual void Log(std::string_view line) const = 0;
};

// How a connection ends.
enum class Outcome {
  kKeep,    // ready for the next request
  kClose,   // close
  kLinger,  // close after reading what the client still sends for a moment, so the
            // answer is not lost to a reset
  kAbort,   // reset: the answer could not be completed
};

// Serves the requests of one accepted connection.
class Connection {
 public:
  Connection(ConnHost& host, ConnSlot& slot, const Router& router, const ServerOptions& opt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection must end; `accepted` starts the first
  // request's header time-out.
  Outcome Run(Clock::time_point accepted);

  // The eventfd that wakes this worker from its waits for a request's bytes (ConnSlot::
  // Open, Evict); -1 when none could be made.
  int wake_fd() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::edge::web
