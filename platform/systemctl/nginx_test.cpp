// The systemctl stand-in running the simulated device's real nginx (installed by
// orvel-sim-nginx) as a process unit: started, reloaded onto a changed site, refused a
// broken one, and stopped; in a network namespace of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/net_sandbox.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_nginx.h"

namespace orvel::platform {
namespace {

using testutil::SimDevice;
using testutil::SimNginx;
using ::testing::HasSubstr;

struct Ran {
  int status;
  std::string out;
};

Ran Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto p = Process::Start({.argv = args});
  if (!p) return {-1, p.error().message()};
  return {p->Wait().exit_code, p->out()};
}

// A site in place of the daemon's: a fixed answer over plain HTTP, with no listener in
// front of it.
void WriteSite(const SimDevice& dev, int port, std::string_view answer) {
  dev.WriteFile("/var/lib/orvel-edge/nginx/default-stream.conf", "");
  dev.WriteFile("/var/lib/orvel-edge/nginx/default.conf",
                "server { listen 127.0.0.1:" + std::to_string(port) + "; location / { return 200 '" +
                    std::string(answer) + "'; } }\n");
}

std::string Get(int port) {
  std::string out;
  auto p = Process::Start({.argv = {"curl", "-sS", "http://127.0.0.1:" + std::to_string(port) + "/"}});
  if (!p) return "";
  p->Wait();
  return p->out();
}

TEST(SystemctlNginxProcessTest, StartsReloadsAndStopsTheDevicesNginx) {
  ORVEL_ENTER_NETWORK_SANDBOX();
  SimDevice dev;
  SimNginx nginx(dev, 8443);
  ASSERT_TRUE(nginx.installed()) << nginx.install_output();
  // What the daemon does at start: nginx.conf in place, the site rendered.
  dev.WriteFile("/etc/nginx/nginx.conf", dev.ReadFile("/var/lib/orvel-edge/nginx/nginx.conf"));
  WriteSite(dev, 8080, "first");

  EXPECT_EQ(Systemctl({"is-active", "nginx"}).out, "inactive\n");
  Ran started = Systemctl({"reload-or-restart", "nginx"});
  ASSERT_EQ(started.status, 0) << started.out;
  const pid_t master = nginx.Pid();
  ASSERT_GT(master, 0);
  EXPECT_EQ(Systemctl({"is-active", "nginx"}).out, "active\n");
  EXPECT_EQ(Get(8080), "first");

  // Workers never run as root.
  std::string ps;
  ASSERT_EQ(orvel::testutil::RunCommand({"ps", "-o", "user=", "--ppid", std::to_string(master)}, &ps), 0);
  EXPECT_THAT(ps, HasSubstr("www-data"));
  EXPECT_THAT(ps, ::testing::Not(HasSubstr("root")));

  // A reload takes the new site in the same master.
  WriteSite(dev, 8081, "second");
  ASSERT_EQ(Systemctl({"reload-or-restart", "nginx.service"}).status, 0);
  ASSERT_TRUE(nginx.WaitListening(8081));
  EXPECT_EQ(Get(8081), "second");
  EXPECT_EQ(nginx.Pid(), master);

  // A broken site is refused; the running nginx keeps what it had.
  dev.WriteFile("/var/lib/orvel-edge/nginx/default.conf", "server { listen nonsense; }\n");
  Ran refused = Systemctl({"reload-or-restart", "nginx"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("Job for nginx.service failed because the control process exited with error code."));
  EXPECT_EQ(Get(8081), "second");

  ASSERT_EQ(Systemctl({"stop", "nginx"}).status, 0);
  EXPECT_EQ(nginx.Pid(), 0);
  EXPECT_FALSE(SimNginx::Accepts(8081));
  EXPECT_EQ(Systemctl({"is-active", "nginx"}).out, "inactive\n");
  EXPECT_EQ(Systemctl({"stop", "nginx"}).status, 0);  // stopping a stopped unit is fine

  // Started again by a plain start, which also refuses a site nginx cannot load.
  ASSERT_EQ(Systemctl({"start", "nginx"}).status, 1);
  EXPECT_EQ(Systemctl({"is-active", "nginx"}).out, "inactive\n");
  WriteSite(dev, 8082, "third");
  ASSERT_EQ(Systemctl({"start", "nginx"}).status, 0);
  EXPECT_EQ(Get(8082), "third");
}

}  // namespace
}  // namespace orvel::platform
