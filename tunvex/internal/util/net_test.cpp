// The sessions' TCP: address parsing, a listener woken by Close, dial and read
// errors and chunked reads, on real sockets of 127.0.0.1.
#include "tunvex/internal/util/net.h"

#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/tcp_server.h"

namespace orvel::tunvex::util {
namespace {

// Each row gives the text to split, the expected host and port, and whether it parses. A colon
// inside the host is accepted only in brackets, so "[::1]:1883" yields "::1" while "a:b:1" is
// refused.
TEST(SplitHostPortTest, Addresses) {
  struct Case {
    std::string in, host;
    int port;
    bool ok;
  } cases[] = {
      {"broker:8883", "broker", 8883, true},
      {"127.0.0.1:1883", "127.0.0.1", 1883, true},
      {"[::1]:1883", "::1", 1883, true},
      {":1883", "", 1883, true},
      {"broker", "", 0, false},
      {"", "", 0, false},
      {"broker:", "", 0, false},
      {"broker:x", "", 0, false},
      {"broker:70000", "", 0, false},
      {"broker:-1", "", 0, false},
      {"a:b:1", "", 0, false},
      {"[::1", "", 0, false},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.in);
    // Asserted rather than expected, because a wrongly refused row would leave hp empty for the
    // dereferences below.
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(TcpListenerTest, AcceptsOnTheChosenPortAndCloseWakesAccept) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  TcpListener& listener = **l;
  ASSERT_TRUE(listener.Addr().starts_with("127.0.0.1:")) << listener.Addr();
  // Port 0 asks the system for a free port, so Addr must report the one really bound; the dial
  // below depends on it.
  EXPECT_NE(listener.Addr(), "127.0.0.1:0");

  auto dialled = DialTCP(listener.Addr());
  ASSERT_TRUE(dialled) << dialled.error().message();
  // One thread can dial first and accept afterwards, because the kernel completes the handshake
  // while the connection waits in the listen queue.
  auto accepted = listener.Accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  ASSERT_TRUE(WriteAll(dialled->get(), "ping", "peer"));
  std::string buf;
  auto n = ReadSome(accepted->get(), buf, 100, "peer");
  ASSERT_TRUE(n);
  EXPECT_EQ(buf, "ping");
  EXPECT_EQ(PeerAddr(accepted->get()).substr(0, 10), "127.0.0.1:");

  // Close from another thread ends an Accept that waits.
  std::thread closer([&] { listener.Close(); });
  // Close may run before this call or while it waits; either order must give the same error.
  auto after = listener.Accept();
  closer.join();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrNetClosed));
  EXPECT_EQ(after.error().message(), "accept tcp " + listener.Addr() + ": use of closed network connection");
  EXPECT_FALSE(DialTCP(listener.Addr()));  // no longer listening
}

TEST(TcpListenerTest, RefusedAddresses) {
  auto first = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  // The first listener is still open here, so its port is taken.
  auto again = TcpListener::Listen((*first)->Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "listen tcp " + (*first)->Addr() + ": bind: address already in use");

  auto no_port = TcpListener::Listen("127.0.0.1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "listen tcp address 127.0.0.1: missing port in address");
}

TEST(TcpListenerTest, AnEmptyHostListensOnEveryAddress) {
  auto l = TcpListener::Listen(":0");
  ASSERT_TRUE(l) << l.error().message();
  // Cut at the last colon, as the host part may hold colons itself.
  const std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
  auto dialled = DialTCP("127.0.0.1:" + port);
  ASSERT_TRUE(dialled) << dialled.error().message();
  EXPECT_TRUE((*l)->Accept());
}

TEST(DialTCPTest, RefusedConnectionNamesTheAddress) {
  std::string addr;
  {
    // The server lives only in this block, which leaves an address where nothing listens any more.
    testutil::TcpEchoServer gone;
    addr = gone.address();
  }
  auto fd = DialTCP(addr);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(ReadSomeTest, ReadsAtMostAChunkAndZeroAtTheEnd) {
  testutil::TcpEchoServer server;
  auto fd = DialTCP(server.address());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteAll(fd->get(), "abcdefghij", server.address()));
  std::string got, buf;
  // Ten bytes at no more than 3 a read take at least four reads; TCP may split them further, so
  // only the joined text is compared.
  while (got.size() < 10) {
    auto n = ReadSome(fd->get(), buf, 3, server.address());
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    EXPECT_LE(buf.size(), 3u);
    EXPECT_EQ(buf.size(), *n);
    got += buf;
  }
  EXPECT_EQ(got, "abcdefghij");
  server.CloseConnection(0);
  auto end = ReadSome(fd->get(), buf, 3, server.address());
  ASSERT_TRUE(end);
  // The end of the stream is a successful read of 0 bytes, which also empties the chunk left in
  // buf.
  EXPECT_EQ(*end, 0u);
  EXPECT_TRUE(buf.empty());
}

}  // namespace
}  // namespace orvel::tunvex::util
