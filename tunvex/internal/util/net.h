// TCP for the sessions at both ends of a tunnel: device mode dials the forwarded service
// (DialTCP), client mode accepts local connections (TcpListener); both read in chunks
// (ReadSome) and write whole payloads (WriteAll). Errors are worded as the tunnel's peers
// word them ("dial tcp 127.0.0.1:22: connect: connection refused",
// "listen tcp 127.0.0.1:2222: bind: address already in use").
//
//   auto listener = util::TcpListener::Listen(conf.localAddr);  // "127.0.0.1:0" too
//   if (!listener) return Fail(listener.error());
//   log.Infof("listening on: {}", (*listener)->Addr());          // the bound address
//   while (auto fd = (*listener)->Accept()) Serve(std::move(*fd)); // until Close
//
//   auto fd = util::DialTCP("127.0.0.1:22", 10s, stop);
//   std::string buf;
//   auto n = util::ReadSome(fd->get(), buf, 32768, "127.0.0.1:22");  // 0: end of stream
//   ::shutdown(fd->get(), SHUT_WR);   // the far end ended the session
//   util::DrainEnded(fd->get());      // the program learns it, reading or writing
//
// Thread safety: the functions keep no state. A TcpListener's Close may be called from
// any thread, also while another thread waits in Accept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace orvel::tunvex::util {

// Accept after Close, or a listener closed while Accept waited.
inline const Error ErrNetClosed = Error::New("use of closed network connection");

// The largest single read of a session. One read of a TCP connection seldom
// returns more, message boundaries carry no meaning, and a session must not ask
// for the memory of a chunk size meant as "no limit" (2 GiB would end the
// process on a small device).
inline constexpr size_t kLargestRead = 1 << 20;

// The host and port of "host:port" ("[::1]:8883" for IPv6); an error worded as
// the address readers of the tunnel's peers word it when there is no port.
struct HostPort {
  std::string host;
  int port = 0;
};
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view server);

// A TCP connection to "host:port" (an empty host: this machine), trying each
// address of the name in turn, all within `timeout` ("dial tcp ...: i/o timeout"
// after it) and until `stop` (ErrContextCanceled). Session sockets send at once
// (TCP_NODELAY): a keystroke must not wait for more bytes to come.
[[nodiscard]] Result<UniqueFd> DialTCP(const std::string& addr,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                       std::stop_token stop = {});

// Sets TCP_NODELAY on a session socket.
void SetNoDelay(int fd);

// The address of the peer of a connected socket, "127.0.0.1:5555" or
// "[::1]:5555"; empty when it cannot be told.
std::string PeerAddr(int fd);

// A read given up because its wake-up descriptor became readable.
inline const Error ErrWoken = Error::New("read woken");

// Reads once, at most min(chunk, kLargestRead) bytes, into `buf` (resized to
// what was read); 0 at the end of the stream. `what` names the connection in
// the error. With a `wake` descriptor (an eventfd), a read that waits gives up
// with ErrWoken once `wake` is readable.
[[nodiscard]] Result<size_t> ReadSome(int fd, std::string& buf, size_t chunk, std::string_view what,
                                      int wake = -1);

// How long a session's local connection is still read after the far end of the
// tunnel ended the session.
inline constexpr std::chrono::seconds kDrainTime(2);

// The rest of a session's local connection once the far end of the tunnel ended the
// session and its writing side was shut (the program, reading, saw the end of the
// stream): what the program still sends is read and dropped, so that a program blocked
// in a write gets through to its read, until it closes, the connection is shut down or
// `limit` passes; then the socket is closed with a reset, so that a program still
// writing fails at once. The descriptor stays taken (by a socket that is not connected)
// until its owner closes it.
void DrainEnded(int fd, std::chrono::milliseconds limit = kDrainTime);

// Closes the socket of `fd` (as its SO_LINGER says) but keeps the descriptor's number
// taken until its owner closes it, by a placeholder that reads as an ended stream and
// fails writes with a broken pipe: threads that still use it meet the end, never another
// file. False when no descriptor was to spare.
bool CloseInPlace(int fd);

// Writes all of `data`; the error of the first failed write, naming `what`.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view what);

class TcpListener {
 public:
  // Listens on "host:port"; an empty host listens on every address, port 0 on a
  // free port of the system's choice.
  [[nodiscard]] static Result<std::unique_ptr<TcpListener>> Listen(const std::string& addr);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The address listened on, with the port the system chose.
  const std::string& Addr() const { return addr_; }
  // The next connection; an error wrapping ErrNetClosed once Close was called.
  [[nodiscard]] Result<UniqueFd> Accept();
  // Stops listening and wakes a waiting Accept. The descriptor itself is closed
  // with the object, so that no Accept can ever use a number the kernel gave to
  // another file.
  void Close();

 private:
  TcpListener(UniqueFd fd, UniqueFd wake, std::string addr);

  UniqueFd fd_;
  UniqueFd wake_;
  const std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace orvel::tunvex::util
