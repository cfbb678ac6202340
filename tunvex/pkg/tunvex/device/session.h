// Session: one TCP connection from device mode to the forwarded service, opened for one
// session of a remote client. Its reader dials the service (giving up after a time
// limit), then publishes every chunk the service sends (at most `maxPacketSize` bytes
// each) on the session's D2C topic; the message worker writes what the client sends into
// it, held back in the session while the dial is under way, so that a service that does
// not answer never holds the worker. Ending it, by either side, publishes one empty
// NEXIT, and so does a failed dial, or a dial that ends after the broker connection was
// lost (the client's data of that time is gone). Ended by the client, it shuts the
// connection's writing side at once (the service sees the end of the stream); its reader
// then reads and drops what the service still sends for util::kDrainTime and shuts the
// reading side, so that a service that only writes learns of the end at its next write
// (util::DrainEnded).
//
//   auto s = device::Session::New(conn, conf, "7", log);  // dials on its own thread
//   if (!s->Write(payload)) ...                           // "net io error, message: ..."
//   s->Close();                                           // NEXIT for "7"
//
// Thread safety: Close and Abort may be called from any thread, also by the session's
// own reader while the message worker calls them; only the first call does anything
// (Abort also cuts a drain short). Write belongs to the message worker. Destroying a
// session ends its reader without a NEXIT (the process or its client is going away) and
// waits for it: a closed session is kept until ReaderDone, so that its drain runs out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/device/session_sockets.h"
#include "tunvex/pkg/tunvex/model/connection.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::device {

// Device mode forwards to this address when `forwardAddr` is empty.
inline constexpr const char* kDefaultForwardAddr = "127.0.0.1:22";

// How long a dial of the forwarded service may take: one that does not answer is taken
// as refused.
inline constexpr std::chrono::seconds kDialTimeout(10);

// Client data a session holds while its dial is under way; more ends the session rather
// than grow without bound.
inline constexpr size_t kMaxPendingBytes = 4 << 20;

// What each client and each session keeps of the configuration.
struct ClientConf {
  std::string ForwardAddr;
  model::DeviceProfile profile;
  SessionSockets* sockets = nullptr;  // where connected sessions are registered; may be null
};

// Publishes the empty NEXIT of session `id`. One that cannot go out while the broker
// connection is down is held in `conf.sockets` (when set) for PublishHeldExits after the
// next connection: the remote side would otherwise never learn that its session ended.
void PublishExit(model::Connection& mqtt, const ClientConf& conf, const std::string& id);
// Publishes the held NEXITs; those that fail again stay held.
void PublishHeldExits(model::Connection& mqtt, const ClientConf& conf);

class Session {
 public:
  // Starts the reader, which connects to the forward address within `dial_timeout`. When
  // the address cannot be reached it logs the error, publishes an empty NEXIT for `id`
  // and the session ends (DialFailed). `base` is the logger to which the session adds
  // its field.
  static std::unique_ptr<Session> New(model::Connection& mqtt, ClientConf conf, std::string id,
                                      const util::Logger& base,
                                      std::chrono::milliseconds dial_timeout = kDialTimeout);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }

  // Writes all of `data` to the service (kept for it while the dial is under way); the
  // error of the first failed write.
  [[nodiscard]] Status Write(std::string_view data);
  // Ends the TCP connection and the reader and publishes an empty NEXIT, once.
  void Close();
  // Ends the TCP connection and the reader without a word: the process is ending. Wakes
  // a Write blocked on a service that does not read.
  void Abort();
  // True once the dial failed (its NEXIT is out): a later message of the session's
  // identifier dials afresh.
  bool DialFailed();
  // True once the reader has ended, its drain included.
  bool ReaderDone() const { return reader_done_.load(); }

 private:
  Session(model::Connection& mqtt, ClientConf conf, std::string id, std::string addr, util::Logger log,
          std::chrono::milliseconds dial_timeout);
  void Run();
  void ReadLoop(std::stop_token stop);
  // Dials, then hands the data kept meanwhile to the service; false when the session
  // ends instead.
  bool Connect(std::stop_token stop);
  bool Connected();
  bool Closed();
  // Wakes the reader from a read that waits; under lock_.
  void Wake();

  const std::string id_;
  const std::string addr_;  // as dialled, for error texts
  model::Connection& mqtt_;
  const util::Logger log_;
  const ClientConf conf_;  // maxPacketSize holds its effective value
  const std::chrono::milliseconds dial_timeout_;
  // Broker connection losses counted when the dial began (SessionSockets::Losses).
  const uint64_t losses_;

  std::mutex lock_;  // over start, close, the connection's arrival and pending_
  bool started_ = false;
  bool exit_ = false;
  bool dial_failed_ = false;
  bool aborted_ = false;
  bool connected_ = false;  // set once pending_ has gone to the service; conn_ fixed from then
  std::string pending_;     // client data that came during the dial
  UniqueFd conn_;           // set by the reader once dialled; closed only when it has ended
  UniqueFd wake_;           // an eventfd: wakes the reader when the session ends elsewhere
  std::atomic<bool> reader_done_{false};
  std::jthread reader_;  // last: ends before the connection is closed
};

}  // namespace orvel::tunvex::device
