// What the tunnel's end-to-end tests share: tunvex as a real process in any of its modes,
// its standard output in a file the test reads as it runs, and a fixture with a real
// mosquitto broker (TLS, client certificates), a TCP echo service standing for SSH and
// the configuration files the tunnel's ends are given.
//
//   class MyTest : public tunvex::e2e::TunvexTest {};
//   TEST_F(MyTest, X) {
//     TunvexProcess device = Start(Conf());                                 // device mode
//     TunvexProcess client = Start(Conf({{"localAddr", "127.0.0.1:0"}}), "client", "client");
//     ASSERT_TRUE(client.WaitLogged("Proxy server start"));
//   }
//
// Not thread-safe; each test has its own folder, broker and ports.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/tcp_server.h"
#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::e2e {

using namespace std::chrono_literals;

inline constexpr char kPassword[] = "mqtt-pass-7f3a";

// `tunvex <mode> --conf <file>`, its standard output in a file the test reads as it runs.
class TunvexProcess {
 public:
  TunvexProcess(const std::string& mode, const std::string& conf, std::string log) : log_(std::move(log)) {
    const std::string tunvex = std::string(std::getenv("ORVEL_BUILD_DIR")) + "/bin/tunvex";
    auto p =
        Process::Start({.argv = {"sh", "-c", "exec \"$0\" \"$1\" --conf \"$2\" >\"$3\" 2>&1", tunvex, mode, conf, log_},
                        .output = Process::Output::kDiscard});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_.emplace(std::move(*p));
  }

  std::string Log() const { return testutil::ReadFile(log_); }
  bool WaitLogged(const std::string& needle, std::chrono::seconds limit = 20s) const {
    return testutil::WaitFor([&] { return Log().find(needle) != std::string::npos; }, limit);
  }
  // Device mode: its subscriptions are in place, messages of the client reach it.
  bool WaitReady() const { return WaitLogged("name:connected to broker, result:success"); }
  // Client mode: the address it listens on, once it does; empty when it never did.
  std::string WaitListening() const {
    constexpr std::string_view kLine = "Proxy server start and listening on: ";
    if (!WaitLogged(std::string(kLine))) return "";
    const std::string log = Log();
    const size_t at = log.find(kLine) + kLine.size();
    return log.substr(at, log.find('\n', at) - at);
  }
  void Signal(int sig) { EXPECT_TRUE(process_->Signal(sig)); }
  Process::Exit Wait(std::chrono::seconds limit = 30s) {
    return process_->Wait({.deadline = Process::Clock::now() + limit});
  }

 private:
  std::string log_;
  std::optional<Process> process_;
};

class TunvexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  // The device's configuration as the agent writes it, with `extra` members on top; a
  // client or check configuration takes the same keys it needs.
  nlohmann::json Conf(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json c = {
        {"protocolVersion", "3.1.1"},
        {"server", broker_.address()},
        {"certificateOverTLS", true},
        {"insecureSkipVerify", true},
        {"userName", "device"},
        {"password", kPassword},
        {"certificate",
         {{"rootCaCertFile", broker_.pki().ca_cert},
          {"caCertFile", broker_.pki().client_cert},
          {"caPkFile", broker_.pki().client_key_legacy},
          {"pkPassword", broker_.pki().client_key_password}}},
        {"retryInterval", 1},
        {"limitConnectionTimeMins", 60},
        {"limitConnectionIdleTimeMins", 10},
        {"group", profile_.group},
        {"device", profile_.device},
        {"token", profile_.token},
        {"maxPacketSize", 4096},
        {"model", "KRT3"},
        {"services", {{{"name", "ssh"}, {"source", "127.0.0.1:22"}}}},
        {"forwardAddr", server_.address()},
    };
    c.update(extra, /*merge_objects=*/true);
    return c;
  }
  TunvexProcess Start(const nlohmann::json& conf, const std::string& name = "device",
                      const std::string& mode = "device") {
    const std::string path = dir_ / (name + ".json");
    testutil::WriteFile(path, conf.dump(), 0600);
    return TunvexProcess(mode, path, dir_ / (name + ".log"));
  }
  // The state payload the device publishes for `conf`.
  static std::string State(const nlohmann::json& conf, bool connected) {
    model::DeviceProfile p;
    p.group = conf["group"];
    p.device = conf["device"];
    p.token = conf["token"];
    p.maxPacketSize = conf["maxPacketSize"];
    p.model = conf["model"];
    p.services = std::vector<model::Service>{{"ssh", "127.0.0.1:22"}};
    return model::GetDeviceStatePayload(connected, p);
  }

  testutil::ScratchDir dir_{"tunvex-e2e"};
  platform::testutil::MosquittoBroker broker_{{.dir = dir_.path()}};
  testutil::TcpEchoServer server_;
  model::CommonProfile profile_{.group = "grp", .device = "dev", .token = "tok", .maxPacketSize = 0};
};

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace orvel::tunvex::e2e
