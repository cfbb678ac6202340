// The real daemon (bin/orvel-edge) on a SimDevice, for tests that drive it over its
// socket: started on construction (after a prefix, e.g. {"unshare", "--uts"}) and ready
// once it logged "TQX is Ready" (with its own audit service), stopped with SIGTERM by
// Stop or on destruction (either expects exit status 0). Requests go through the
// daemon's own client (Do) or through curl (Call, Upload: also multipart forms,
// downloads to a file, response headers); tasks are followed to their end, and the
// newest audit records, or those posted since the previous look, are read.
//
//   SimDevice dev;
//   SimDaemon daemon(dev);
//   ASSERT_TRUE(daemon.ready()) << daemon.log();
//   SimDaemon::Answer a = daemon.Do("PATCH", "/api/v1/device/network/ethernets/LAN1/settings",
//                                   R"({"networkType":"lan"})", {{"X-Auth-Username", "alice"}});
//   EXPECT_EQ(a.status, 200);
//   a = daemon.Call("POST", "/api/v1/system/reset");
//   nlohmann::json task = daemon.WaitTask(a.Json()["data"]["id"]);
//   nlohmann::json newest = daemon.Audits(1).at(0);    // the audit service's newest record
//   std::vector<nlohmann::json> posted = daemon.NewAudits();   // since ready or the last call
//
// With a prelude, the daemon runs in a mount namespace of its own, set up by the
// prelude's shell lines first (a small tmpfs, say); the test sees that view through
// View():
//
//   SimDaemon daemon(dev, SimDaemon::Options{.prelude = "mount -t tmpfs -o size=1m tmpfs \"$ORVEL_ROOT/media/SD\""});
//   std::string f = daemon.View("/media/SD/backup.tar");   // as the daemon sees it
//
// Test-only; one thread at a time, within the life of its SimDevice.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform::testutil {

// The daemon's error answer: {"error": {"code": code, "message": message}}.
inline nlohmann::json ErrorEnvelope(int code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

struct SimDaemonOptions {
  // Run before the daemon's command line ({"unshare", "--uts"}).
  std::vector<std::string> prefix{};
  // Shell lines run (as root, under "sh -e") in a private mount namespace that the
  // daemon then runs in.
  std::string prelude{};
  // Further environment of the daemon ("TMPDIR=/x").
  std::vector<std::string> env{};
};

class SimDaemon {
 public:
  using Options = SimDaemonOptions;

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
      : SimDaemon(dev, Options{.prefix = std::move(prefix)}) {}

  SimDaemon(const SimDevice& dev, Options opts)
      : dev_(dev), client_(dev.Path("/run/orvel-edge/core.sock")), log_(dev.Path("/var/log/orvel-edge/daemon.log")) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), opts.env.begin(), opts.env.end());
    argv.insert(argv.end(), opts.prefix.begin(), opts.prefix.end());
    if (!opts.prelude.empty()) {
      for (std::string a : {"unshare", "-m", "--propagation", "private", "sh", "-ec"}) argv.push_back(a);
      argv.push_back(opts.prelude + "\nexec \"$@\"");
      argv.push_back("sh");
    }
    argv.insert(argv.end(), {SimDevice::BinDir() + "/orvel-edge", "daemon", "--log-file", log_});
    auto p = Process::Start({.argv = argv, .output = Process::Output::kDiscard});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_.emplace(std::move(*p));
    ready_ = WaitForFileText(log_, "TQX is Ready");
    if (ready_) audits_seen_ = AuditTotal();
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
  std::string socket() const { return dev_.Path("/run/orvel-edge/core.sock"); }
  // The daemon's process id (0 once stopped).
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  // `device_path` below the root as the daemon sees it (through its mount namespace).
  std::string View(std::string_view device_path) const {
    return "/proc/" + std::to_string(process_ ? process_->pid() : 0) + "/root" + dev_.Path(device_path);
  }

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

  // The same request made with curl; `extra` are further curl arguments ("-H",
  // "X-Auth-Username: alice", "-F", "file=@/path", "-o", "/path", "-D", "/headers").
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120", "--unix-socket", socket(),
                                     "-w", "\n%{http_code}", "-X", method};
    if (!body.empty()) {
      for (std::string a : {"-H", "Content-Type: application/json", "--data-binary", body.c_str()}) {
        argv.push_back(std::move(a));
      }
    }
    for (std::string& a : extra) argv.push_back(std::move(a));
    argv.push_back("http://_" + path);
    Ran r = Run(argv);
    const size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }

  // A multipart POST: each part "name=@/path" (a file, ";filename=..." to name it) or
  // "name=value" (a field).
  Answer Upload(const std::string& path, const std::vector<std::string>& parts,
                std::vector<std::string> extra = {}) const {
    for (const std::string& p : parts) {
      extra.push_back("-F");
      extra.push_back(p);
    }
    return Call("POST", path, "", std::move(extra));
  }

  // The task record once its state is final ("completed", "failed", "terminated").
  nlohmann::json WaitTask(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    nlohmann::json task;
    orvel::testutil::WaitFor(
        [&] {
          Answer a = Do("GET", "/api/v1/system/tasks/" + id);
          if (a.status != 200) return false;
          task = a.Json()["data"];
          const std::string state = task["state"];
          return state == "completed" || state == "failed" || state == "terminated";
        },
        limit);
    return task;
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

  // The audit records posted since the daemon was ready or since the previous call,
  // oldest first.
  std::vector<nlohmann::json> NewAudits() {
    const size_t total = AuditTotal();
    std::vector<nlohmann::json> out;
    if (total > audits_seen_) {
      std::vector<nlohmann::json> newest = Audits(static_cast<int>(total - audits_seen_));
      out.assign(newest.rbegin(), newest.rend());
    }
    audits_seen_ = total;
    return out;
  }

  struct Ran {
    int code = -1;
    std::string out;
    std::string err;
  };
  // Runs a program to its end (180 seconds at most).
  static Ran Run(const std::vector<std::string>& argv) {
    auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    Process::Exit e = p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(180)});
    return {e.exit_code, p->out(), p->err()};
  }

 private:
  // The number of records in the audit database.
  size_t AuditTotal() const {
    nlohmann::json list = Do("GET", "/audits?limit=1").Json();
    return list.is_object() && list["total"].is_number() ? list["total"].get<size_t>() : 0;
  }

  const SimDevice& dev_;
  UnixHttpClient client_;
  std::string log_;
  std::optional<Process> process_;
  bool ready_ = false;
  size_t audits_seen_ = 0;
};

}  // namespace orvel::platform::testutil
