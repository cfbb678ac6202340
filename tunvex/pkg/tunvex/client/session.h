// Session: one local TCP connection of client mode, accepted on `localAddr`. Its reader
// publishes every chunk the local program sends (at most `maxPacketSize` bytes each) on
// the session's C2D topic; the downlink dispatcher writes what the device sends back
// (D2C) into it. The end of the local stream, a read error, the device's NEXIT, data of
// the session that could not be published or was dropped on the way in closes it, which
// publishes one empty CEXIT and takes it out of its ClientSessionMgmt. A session ended
// while the local program is still there shuts the connection's writing side at once
// (the program sees the end of the stream); its reader then reads and drops what the
// program still sends for util::kDrainTime and shuts the reading side, so that a program
// that only writes learns of the end at its next write (util::DrainEnded).
//
// Sessions are made by ClientSessionMgmt::NewSession, never directly.
//
// Thread safety: Write belongs to the dispatcher; Close and Abandon may be called from
// any thread, also by the session's own reader while another thread calls them: only
// the first call does anything. Destroying a session waits for its reader, so it must
// not happen on the reader's own thread (the ClientSessionMgmt sees to that).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/model/connection.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::client {

class ClientSessionMgmt;

class Session {
 public:
  // Takes the accepted connection `conn`; `profile.maxPacketSize` of 0 or less becomes
  // 32768. The reader starts with Run.
  Session(const Context& parent, std::string sid, model::CommonProfile profile, UniqueFd conn,
          model::Connection& mqttcli, ClientSessionMgmt& mgmt, const util::Logger& base);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& sid() const { return sid_; }
  // The local program's address, as accepted.
  const std::string& remote() const { return remote_; }

  // Starts the reader.
  void Run();
  // Writes all of `data` to the local program; the error of the first failed write.
  [[nodiscard]] Status Write(std::string_view data);
  // Ends the session: its context, an empty CEXIT, the TCP connection's writing side,
  // its entry in the table; logs "stopped". Once.
  void Close();
  // Ends the session without a word to the device: the process is ending, and the
  // client's offline state tells the device to end every session at once.
  void Abandon();
  // Shuts the local connection's writing side (the program sees the stream end after
  // what came before the loss) and wakes the reader and a blocked Write; the reader then
  // closes the session and drains the connection. Never waits.
  void Cut();
  // True once the reader has left its loop and closed the session.
  bool ReaderDone() const { return reader_done_.load(); }

 private:
  void ReadLoop();
  // Marks the session closed; false when it already was.
  bool MarkClosed();
  // Wakes the reader from a read that waits.
  void Wake();

  const util::Logger log_;
  UniqueFd conn_;  // shut down on close, closed only with the object (the reader may use it)
  UniqueFd wake_;  // an eventfd: wakes the reader when the session ends elsewhere
  model::Connection& mqttcli_;
  const std::string sid_;
  const std::string outTopic_;          // C2D of this session (its D2C comes through the dispatcher)
  const model::CommonProfile profile_;  // maxPacketSize holds its effective value
  const std::string remote_;
  Context ctx_;
  Context::CancelFunc cancel_;
  ClientSessionMgmt& mgmt_;

  std::mutex lock_;  // over closed_
  bool closed_ = false;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> reader_done_{false};
  std::thread reader_;  // last: joined by the destructor
};

}  // namespace orvel::tunvex::client
