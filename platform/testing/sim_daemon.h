// The real daemon (bin/orvel-edge) on a SimDevice, for tests that drive it over its
// socket: started on construction (after `prefix`, e.g. {"unshare", "--uts"}) and ready
// once it logged "TQX is Ready", stopped with SIGTERM by Stop or on destruction (either
// expects exit status 0).
//
//   SimDevice dev;
//   SimDaemon daemon(dev);
//   ASSERT_TRUE(daemon.ready()) << daemon.log();
//   SimDaemon::Answer a = daemon.Do("PATCH", "/api/v1/device/network/ethernets/LAN1/settings",
//                                   R"({"networkType":"lan"})", {{"X-Auth-Username", "alice"}});
//   EXPECT_EQ(a.status, 200);
//   nlohmann::json newest = daemon.Audits(1).at(0);    // the audit service's newest record
//
// Test-only; one thread at a time, within the life of its SimDevice.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform::testutil {

class SimDaemon {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
    // The first value of a header (any case); "" when absent.
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
          return v;
        }
      }
      return "";
    }
  };

  explicit SimDaemon(const SimDevice& dev, std::vector<std::string> prefix = {})
      : dev_(dev), client_(dev.Path("/run/orvel-edge/core.sock")), log_(dev.Path("/var/log/orvel-edge/daemon.log")) {
    prefix.insert(prefix.end(), {SimDevice::BinDir() + "/orvel-edge", "daemon", "--log-file", log_});
    auto p = Process::Start({.argv = std::move(prefix), .output = Process::Output::kDiscard});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_.emplace(std::move(*p));
    ready_ = WaitForFileText(log_, "TQX is Ready");
  }

  ~SimDaemon() { Stop(); }

  // SIGTERM, then the daemon's end (exit status 0 expected); nothing once stopped.
  void Stop() {
    if (!process_) return;
    EXPECT_TRUE(process_->Signal(SIGTERM));
    Process::Exit e = process_->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)});
    EXPECT_EQ(e.exit_code, 0) << log();
    process_.reset();
  }

  SimDaemon(const SimDaemon&) = delete;
  SimDaemon& operator=(const SimDaemon&) = delete;

  bool ready() const { return ready_; }
  std::string log() const { return dev_.ReadFile("/var/log/orvel-edge/daemon.log"); }

  // One request on the daemon's core socket; `path` with its query. A body goes as JSON
  // unless `headers` name another content type.
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) const {
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
      return h.first == "Content-Type";
    });
    if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
    HttpRequest req{.method = method, .url = "http://_" + path, .headers = std::move(headers), .body = body,
                    .timeout = std::chrono::seconds(60)};
    auto r = client_.Do(req);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().message();
      return {};
    }
    return {r->status, r->body, r->headers};
  }

  // The `count` newest audit records, newest first.
  std::vector<nlohmann::json> Audits(int count = 1000) const {
    Answer a = Do("GET", "/audits?limit=" + std::to_string(count));
    nlohmann::json list = a.Json();
    if (a.status != 200 || !list.contains("data")) {
      ADD_FAILURE() << "audits: " << a.status << " " << a.body;
      return {};
    }
    return list["data"].get<std::vector<nlohmann::json>>();
  }

 private:
  const SimDevice& dev_;
  UnixHttpClient client_;
  std::string log_;
  std::optional<Process> process_;
  bool ready_ = false;
};

}  // namespace orvel::platform::testutil
