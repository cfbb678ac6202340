// The cloud stand-in (platform/vrk-cloud) for tests: started on a free port of 127.0.0.1
// with its certificates in a folder of the test, scripted through its answer files, and
// read back through its request log. See platform/vrk-cloud/README.md.
//
//   testutil::ScratchDir dir;
//   VrkCloud cloud(dir / "cloud", {"--token", "t0k"});
//   ASSERT_TRUE(cloud.ok()) << cloud.error();
//   cloud.Script("enrollments", R"([{"status":429},{"status":201}])");
//   ... enrol against cloud.Target() ("127.0.0.1:<port>") trusting cloud.CaPem() ...
//   auto reqs = cloud.Requests();          // one JSON object per request received
//
// The destructor ends the service. Not thread-safe.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"

namespace orvel::platform::testutil {

class VrkCloud {
 public:
  // Starts `vrk-cloud serve --dir dir` with `extra` arguments and waits until it listens.
  explicit VrkCloud(std::string dir, const std::vector<std::string>& extra = {}) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    std::filesystem::remove(dir_ + "/port");  // left by an earlier run in the same folder
    std::vector<std::string> argv = {Program(), "serve", "--dir", dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = orvel::Process::Start({.argv = argv, .output = orvel::Process::Output::kInherit});
    if (!p) {
      error_ = p.error().message();
      return;
    }
    process_.emplace(std::move(*p));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(dir_ + "/port");
      if (in >> port_ && port_ > 0) return;
      if (::kill(process_->pid(), 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "vrk-cloud did not start listening";
  }
  ~VrkCloud() {
    if (!process_) return;
    (void)process_->Signal(SIGTERM);
    process_->Wait({.deadline = orvel::Process::Clock::now() + std::chrono::seconds(5)});
  }
  VrkCloud(const VrkCloud&) = delete;
  VrkCloud& operator=(const VrkCloud&) = delete;

  // Makes a CA and a server certificate (for `names`) in `dir` without serving: a second
  // cloud's certificates, for tests of a server that must not be trusted.
  static bool MakeCerts(const std::string& dir, const std::vector<std::string>& names = {}) {
    std::vector<std::string> argv = {Program(), "certs", "--dir", dir};
    for (const std::string& n : names) argv.insert(argv.end(), {"--server-name", n});
    auto p = orvel::Process::Start({.argv = argv, .output = orvel::Process::Output::kInherit});
    return p && p->Wait().exit_code == 0;
  }

  static std::string Program() {
    const char* build = std::getenv("ORVEL_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/bin/platform/vrk-cloud";
  }

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // "127.0.0.1:<port>", the host part of the service's addresses.
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string CaPem() const { return Read(dir_ + "/ca.crt"); }

  // Replaces the scripted answers of "login", "enrollments" or "registrations" with
  // `json_list` (README.md: one entry per coming request).
  void Script(const std::string& endpoint, const std::string& json_list) const {
    std::filesystem::create_directories(dir_ + "/answers");
    const std::string path = dir_ + "/answers/" + endpoint + ".json";
    {
      std::ofstream out(path + ".new", std::ios::trunc);
      out << json_list;
    }
    std::filesystem::rename(path + ".new", path);
  }

  // Every request received so far: {"method", "path", "headers" (lower-case names),
  // "rawHeaders" ([name, value] as sent), "body", "clientCN" (null without a client
  // certificate)}.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::optional<orvel::Process> process_;
  int port_ = 0;
  std::string error_;
};

}  // namespace orvel::platform::testutil
