// The real daemon on a simulated device, for tests that drive it over its socket: the
// program `orvel-edge daemon` started under the device's root (with its own audit
// service), requests made with curl (also multipart uploads and downloads to a file),
// the daemon's tasks followed to their end, and its newest audit records.
//
//   SimDevice dev;
//   SimDaemon daemon(dev);                    // waits for "TQX is Ready"
//   auto a = daemon.Call("POST", "/api/v1/system/reset");
//   json task = daemon.WaitTask(json::parse(a.body)["data"]["id"]);
//   EXPECT_EQ(task["state"], "completed");
//   EXPECT_EQ(daemon.Audits(1)[0]["name"], "systemReset");
//
// With a prelude, the daemon runs in a mount namespace of its own, set up by the
// prelude's shell lines first (a small tmpfs, say); the test sees that view through
// View():
//
//   SimDaemon daemon(dev, {.prelude = "mount -t tmpfs -o size=1m tmpfs \"$ORVEL_ROOT/media/SD\""});
//   std::string f = daemon.View("/media/SD/backup.tar");   // as the daemon sees it
//
// The destructor stops the daemon with SIGTERM and expects it to exit with status 0.
// One object per test; not for use from several threads.
#pragma once

#include <signal.h>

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
#include "platform/testing/sim_device.h"

namespace orvel::platform::testutil {

struct SimDaemonOptions {
  // Shell lines run (as root, under "sh -e") in a private mount namespace that the
  // daemon then runs in.
  std::string prelude{};
  // Further environment of the daemon ("TMPDIR=/x").
  std::vector<std::string> env{};
};

class SimDaemon {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };

  using Options = SimDaemonOptions;

  explicit SimDaemon(const SimDevice& dev, Options opts = {})
      : dev_(dev), log_(dev.Path("/var/log/orvel-edge/daemon.log")) {
    std::vector<std::string> argv = {"env"};
    for (const std::string& e : opts.env) argv.push_back(e);
    if (!opts.prelude.empty()) {
      for (std::string a : {"unshare", "-m", "--propagation", "private", "sh", "-ec"}) argv.push_back(a);
      argv.push_back(opts.prelude + "\nexec \"$0\" daemon --log-file \"$1\"");
    }
    argv.push_back(SimDevice::BinDir() + "/orvel-edge");
    if (opts.prelude.empty()) argv.push_back("daemon");
    if (opts.prelude.empty()) argv.push_back("--log-file");
    argv.push_back(log_);
    auto d = Process::Start({.argv = argv, .output = Process::Output::kDiscard});
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return;
    daemon_.emplace(std::move(*d));
    ready_ = WaitForFileText(log_, "TQX is Ready");
    EXPECT_TRUE(ready_) << dev_.ReadFile("/var/log/orvel-edge/daemon.log");
  }
  ~SimDaemon() {
    if (!daemon_) return;
    EXPECT_TRUE(daemon_->Signal(SIGTERM));
    EXPECT_EQ(daemon_->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)}).exit_code, 0);
  }
  SimDaemon(const SimDaemon&) = delete;
  SimDaemon& operator=(const SimDaemon&) = delete;

  bool ready() const { return ready_; }
  // `device_path` below the root as the daemon sees it (through its mount namespace).
  std::string View(std::string_view device_path) const {
    return "/proc/" + std::to_string(daemon_ ? daemon_->pid() : 0) + "/root" + dev_.Path(device_path);
  }
  std::string socket() const { return dev_.Path("/run/orvel-edge/core.sock"); }
  // The daemon's log so far.
  std::string log() const { return dev_.ReadFile("/var/log/orvel-edge/daemon.log"); }

  // A request; `extra` are further curl arguments ("-H", "X-Auth-Username: alice", "-F",
  // "file=@/path", "-o", "/path", ...). A JSON `body` goes with its content type.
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

  // A multipart POST: each part "name=@/path" (a file) or "name=value" (a field).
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
          Answer a = Call("GET", "/api/v1/system/tasks/" + id);
          if (a.status != 200) return false;
          task = nlohmann::json::parse(a.body)["data"];
          const std::string state = task["state"];
          return state == "completed" || state == "failed" || state == "terminated";
        },
        limit);
    return task;
  }

  // The newest `n` audit records, newest first.
  std::vector<nlohmann::json> Audits(int n) const {
    Answer a = Call("GET", "/audits?limit=" + std::to_string(n));
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    return nlohmann::json::parse(a.body)["data"].get<std::vector<nlohmann::json>>();
  }

  struct Ran {
    int code = -1;
    std::string out;
    std::string err;
  };
  // Runs a program to its end (60 seconds at most).
  static Ran Run(const std::vector<std::string>& argv) {
    auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    Process::Exit e = p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(180)});
    return {e.exit_code, p->out(), p->err()};
  }

 private:
  const SimDevice& dev_;
  std::string log_;
  std::optional<Process> daemon_;
  bool ready_ = false;
};

}  // namespace orvel::platform::testutil
