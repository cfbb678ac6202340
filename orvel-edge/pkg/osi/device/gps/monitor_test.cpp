// The gpsd monitor against a loopback gpsd stand-in on a port of its own.
#include "orvel-edge/pkg/osi/device/gps/monitor.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/osi/device/gps/fake_gpsd.h"

namespace orvel::edge::osi::gps {
namespace {

using orvel::testutil::WaitFor;
using testutil::FakeGpsd;

bool At(const Monitor& m, double lat, double lon) {
  return WaitFor([&] {
    Position p = m.LastReport();
    return p.latitude == lat && p.longitude == lon;
  });
}

TEST(MonitorTest, EachPositionReportReplacesTheLastWhole) {
  FakeGpsd gpsd;
  Monitor monitor(gpsd.port());
  monitor.Start();
  ASSERT_TRUE(WaitFor([&] { return gpsd.watchers() == 1; }));

  gpsd.Send(R"({"class":"TPV","device":"/dev/ttyUSB1","mode":3,"lat":25.0339,"lon":121.5645,"alt":12.5})");
  EXPECT_TRUE(At(monitor, 25.0339, 121.5645));
  // Other reports, broken lines and other kinds of value leave it.
  gpsd.Send(R"({"class":"SKY","satellites":[]})");
  gpsd.Send(R"({"class":"TPV","lat":)");
  gpsd.Send(R"(["TPV"])");
  gpsd.Send(R"({"class":"TPV","mode":3,"lat":-33.8688,"lon":151.2093})");
  EXPECT_TRUE(At(monitor, -33.8688, 151.2093));
  // A report without a fix has no position.
  gpsd.Send(R"({"class":"TPV","mode":1})");
  EXPECT_TRUE(At(monitor, 0, 0));
  gpsd.Send(R"({"class":"TPV","mode":2,"lat":"1","lon":2})");
  EXPECT_TRUE(At(monitor, 0, 2));

  // A report split across reads, and one after a line far beyond the cap.
  gpsd.SendRaw(R"({"class":"TPV","mode":3,"la)");
  gpsd.SendRaw("t\":1.5,\"lon\":2.5}\n" + std::string(kMaxLine + 1000, 'x') + "\n");
  EXPECT_TRUE(At(monitor, 1.5, 2.5));
  gpsd.SendRaw(R"({"class":"TPV","lat":3,"lon":4,"pad":")" + std::string(kMaxLine, 'y') + "\"}\n" +
               R"({"class":"TPV","lat":5,"lon":6})" + "\n");
  EXPECT_TRUE(At(monitor, 5, 6));
  EXPECT_TRUE(monitor.Running());
  EXPECT_EQ(gpsd.accepted(), 1);
}

TEST(MonitorTest, EndsWithTheStreamAndAStartConnectsAnew) {
  FakeGpsd gpsd;
  Monitor monitor(gpsd.port());
  monitor.Start();
  ASSERT_TRUE(WaitFor([&] { return gpsd.watchers() == 1; }));
  gpsd.Send(R"({"class":"TPV","lat":1,"lon":2})");
  ASSERT_TRUE(At(monitor, 1, 2));

  // gpsd goes away: the position with it.
  gpsd.Drop(/*listen=*/false);
  ASSERT_TRUE(WaitFor([&] { return !monitor.Running(); }));
  EXPECT_EQ(monitor.LastReport().latitude, 0);

  // Nothing listens: the monitor ends at once.
  monitor.Start();
  ASSERT_TRUE(WaitFor([&] { return !monitor.Running(); }));
  EXPECT_EQ(gpsd.accepted(), 1);

  gpsd.Relisten();
  ASSERT_TRUE(WaitFor([&] {
    monitor.Start();
    return gpsd.watchers() == 1;
  }));
  gpsd.Send(R"({"class":"TPV","lat":3,"lon":4})");
  EXPECT_TRUE(At(monitor, 3, 4));
}

TEST(MonitorTest, ConcurrentStartsMakeOneMonitor) {
  FakeGpsd gpsd;
  Monitor monitor(gpsd.port());
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) threads.emplace_back([&] { monitor.Start(); });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(WaitFor([&] { return gpsd.watchers() == 1; }));
  for (int i = 0; i < 20; ++i) monitor.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gpsd.accepted(), 1);
  EXPECT_EQ(gpsd.max_watchers(), 1);
}

TEST(MonitorTest, StopClosesTheConnectionAndNoMonitorFollows) {
  FakeGpsd gpsd;
  auto monitor = std::make_unique<Monitor>(gpsd.port());
  monitor->Start();
  ASSERT_TRUE(WaitFor([&] { return gpsd.watchers() == 1; }));
  gpsd.Send(R"({"class":"TPV","lat":1,"lon":2})");
  ASSERT_TRUE(At(*monitor, 1, 2));

  monitor->Stop();  // returns once the thread is joined
  EXPECT_FALSE(monitor->Running());
  EXPECT_EQ(monitor->LastReport().latitude, 0);
  EXPECT_TRUE(WaitFor([&] { return gpsd.connections() == 0; }));
  monitor->Start();
  EXPECT_FALSE(monitor->Running());
  monitor.reset();  // a second Stop, from the destructor, is harmless
  EXPECT_EQ(gpsd.accepted(), 1);
}

TEST(DialTest, RefusedConnectionsReadAsTheirCause) {
  uint16_t port;
  {
    FakeGpsd gpsd;
    port = gpsd.port();
    ASSERT_TRUE(DialGpsd(port));
  }
  auto fd = DialGpsd(port);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

}  // namespace
}  // namespace orvel::edge::osi::gps
