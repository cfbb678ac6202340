// Session: one TCP connection from device mode to the forwarded service, opened for one
// session of a remote client. Its reader publishes every chunk the service sends (at
// most `maxPacketSize` bytes each) on the session's D2C topic; the message worker writes
// what the client sends into it. Ending it, by either side, publishes one empty NEXIT.
//
//   auto s = device::Session::New(conn, conf, "7", log);   // nullptr: NEXIT already sent
//   if (s && !s->Write(payload)) ...                      // "net io error, message: ..."
//   s->Close();                                           // NEXIT for "7"
//
// Thread safety: Close may be called from any thread, also by the session's own reader
// while the message worker calls it; the second call does nothing. Write belongs to the
// message worker. Destroying a session ends its reader without a NEXIT (the process or
// its client is going away) and waits for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/model/connection.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::device {

// Device mode forwards to this address when `forwardAddr` is empty.
inline constexpr const char* kDefaultForwardAddr = "127.0.0.1:22";

// What each client and each session keeps of the configuration.
struct ClientConf {
  std::string ForwardAddr;
  model::DeviceProfile profile;
};

class Session {
 public:
  // Connects to the forward address and starts the reader. When the address cannot be
  // reached: logs the error, publishes an empty NEXIT for `id` and gives nullptr.
  // `base` is the logger to which the session adds its field.
  static std::unique_ptr<Session> New(model::Connection& mqtt, ClientConf conf, std::string id,
                                      const util::Logger& base);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }

  // Writes all of `data` to the service; the error of the first failed write.
  [[nodiscard]] Status Write(std::string_view data);
  // Ends the TCP connection and the reader and publishes an empty NEXIT, once.
  void Close();

 private:
  Session(model::Connection& mqtt, ClientConf conf, std::string id, std::string addr, UniqueFd conn, util::Logger log);
  void Run();
  void ReadLoop(std::stop_token stop);
  bool Closed();

  const std::string id_;
  const std::string addr_;  // as dialled, for error texts
  UniqueFd conn_;           // closed only when the reader has ended
  model::Connection& mqtt_;
  const util::Logger log_;
  const ClientConf conf_;  // maxPacketSize holds its effective value

  std::mutex lock_;  // over start and close
  bool started_ = false;
  bool exit_ = false;
  std::jthread reader_;  // last: ends before the connection is closed
};

}  // namespace orvel::tunvex::device
