// The real daemon on a simulated device, for the end-to-end tests: started on the
// device's root, ready once its log says so, stopped with SIGTERM (and expected to exit
// with 0) when the object ends. Requests go to its core socket; the audit records it
// posted are read back from its own audit service.
//
//   SimDevice dev;
//   Daemon daemon(dev);                                      // or {"unshare", "--uts"}
//   ASSERT_TRUE(daemon.ready());
//   auto [status, body] = daemon.Call("PATCH", "/api/v1/device/buzzers/Buzzer1", R"({"state":"on"})");
//   std::vector<json> posted = daemon.NewAudits();           // since the last call
//
// Test-only; one object per test, used from the test's thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {

class Daemon {
 public:
  using json = nlohmann::json;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The daemon, started with `prefix` before its command line.
  explicit Daemon(const platform::testutil::SimDevice& dev, std::vector<std::string> prefix = {})
      : client_(dev.Path("/run/orvel-edge/core.sock")), audit_(dev.Path("/run/orvel-edge/audit.sock")) {
    using platform::testutil::SimDevice;
    const std::string log = dev.Path("/var/log/orvel-edge/daemon.log");
    prefix.insert(prefix.end(), {SimDevice::BinDir() + "/orvel-edge", "daemon", "--log-file", log});
    auto p = Process::Start({.argv = prefix, .output = Process::Output::kDiscard});
    EXPECT_TRUE(p) << p.error().message();
    if (p) process_.emplace(std::move(*p));
    ready_ = process_ && platform::testutil::WaitForFileText(log, "TQX is Ready");
    EXPECT_TRUE(ready_) << dev.ReadFile("/var/log/orvel-edge/daemon.log");
    if (ready_) seen_ = AuditTotal();
  }
  ~Daemon() {
    if (!process_) return;
    EXPECT_TRUE(process_->Signal(SIGTERM));
    EXPECT_EQ(process_->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(30)}).exit_code, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const { return ready_; }

  // One request: {status, the body read as JSON (discarded when it is not JSON)}; a
  // body, when given, is sent as JSON.
  std::pair<int, json> Call(std::string method, std::string path, std::string body = "", Headers headers = {}) const {
    auto r = Raw(client_, std::move(method), std::move(path), std::move(body), std::move(headers));
    return r ? std::pair{r->status, json::parse(r->body, nullptr, false)} : std::pair{0, json()};
  }
  // A request with a body of its own type (a multipart form).
  std::pair<int, json> Send(std::string method, std::string path, std::string body, std::string content_type,
                            Headers headers = {}) const {
    headers.emplace_back("Content-Type", std::move(content_type));
    auto r = Raw(client_, std::move(method), std::move(path), std::move(body), std::move(headers));
    return r ? std::pair{r->status, json::parse(r->body, nullptr, false)} : std::pair{0, json()};
  }
  // The same, with the body as the daemon wrote it.
  std::pair<int, std::string> CallText(std::string method, std::string path, std::string body = "",
                                       Headers headers = {}) const {
    auto r = Raw(client_, std::move(method), std::move(path), std::move(body), std::move(headers));
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }

  // The audit records posted since the daemon was ready or since the previous call,
  // oldest first.
  std::vector<json> NewAudits() {
    const size_t total = AuditTotal();
    std::vector<json> out;
    if (total > seen_) {
      auto r = Raw(audit_, "GET", "/audits?limit=" + std::to_string(total - seen_), "", {});
      json list = r ? json::parse(r->body, nullptr, false) : json();
      if (list.contains("data") && list["data"].is_array()) out.assign(list["data"].rbegin(), list["data"].rend());
    }
    seen_ = total;
    return out;
  }

 private:
  static std::optional<HttpResponse> Raw(const UnixHttpClient& client, std::string method, std::string path,
                                         std::string body, Headers headers) {
    HttpRequest req{.method = std::move(method), .url = "http://_" + path, .headers = std::move(headers),
                    .body = std::move(body), .timeout = std::chrono::seconds(60), .max_body_bytes = 0};
    bool typed = false;
    for (const auto& [name, value] : req.headers) typed = typed || name == "Content-Type";
    if (!req.body.empty() && !typed) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client.Do(req);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // The number of records in the audit database.
  size_t AuditTotal() const {
    auto r = Raw(audit_, "GET", "/audits?limit=1", "", {});
    json list = r ? json::parse(r->body, nullptr, false) : json();
    return list.is_object() && list["total"].is_number() ? list["total"].get<size_t>() : 0;
  }

  UnixHttpClient client_;
  UnixHttpClient audit_;
  std::optional<Process> process_;
  bool ready_ = false;
  size_t seen_ = 0;
};

}  // namespace orvel::e2e
