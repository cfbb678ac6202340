// nginx on a simulated device (sim_device.h), for tests that go through the real HTTPS
// front end: the files orvel-edge ships for nginx are installed below the device's root
// by orvel-sim-nginx, the daemon's HTTPS settings are given the test's port before the
// daemon starts, and the daemon then runs that nginx through the systemctl stand-in.
// Requests go over HTTPS with curl.
//
//   SimDevice dev;
//   SimNginx nginx(dev, 443);                       // in a network sandbox of the test's own
//   ... start orvel-edge ...
//   ASSERT_TRUE(nginx.WaitListening());
//   auto a = nginx.Https("GET", "/api/_/ping");     // a.status 200, a.body {"data":"pong"}
//
// The destructor stops an nginx that is still running (normally the daemon stopped it).
// Not thread-safe.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform::testutil {

class SimNginx {
 public:
  struct Answer {
    int status = 0;  // 0: no HTTP answer (curl's own failure is in `error`)
    std::string headers;
    std::string body;
    int curl_exit = 0;
    std::string error;
  };

  // Installs nginx on `dev` and sets the daemon's HTTPS port.
  SimNginx(const SimDevice& dev, int port) : dev_(dev), port_(port) {
    auto p = orvel::Process::Start({.argv = {SimDevice::PlatformBin() + "/orvel-sim-nginx"}});
    if (p) {
      installed_ = p->Wait().exit_code == 0;
      install_output_ = p->out();
    }
    dev_.WriteFile("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json",
                   "{\"ipv6Enable\":false,\"httpsPort\":" + std::to_string(port) + "}");
  }
  ~SimNginx() {
    const pid_t pid = Pid();
    if (pid <= 0) return;
    ::kill(pid, SIGQUIT);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0 && !Zombie(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  SimNginx(const SimNginx&) = delete;
  SimNginx& operator=(const SimNginx&) = delete;

  bool installed() const { return installed_; }
  const std::string& install_output() const { return install_output_; }
  int port() const { return port_; }

  // The running nginx master's pid; 0 when none runs.
  pid_t Pid() const {
    std::ifstream in(dev_.Path("/run/nginx.pid"));
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0 || Zombie(static_cast<pid_t>(pid))) {
      return 0;
    }
    return static_cast<pid_t>(pid);
  }

  // The request bodies nginx keeps in files (client_body_temp_path, below the device's
  // root): those in its body directory, and those its processes hold open there, which
  // it unlinks as soon as it makes them, so that they show in no listing.
  std::vector<std::string> BodyFiles() const {
    const std::filesystem::path dir = dev_.Path("/var/lib/nginx/body");
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory()) files.push_back(it->path().string());
    }
    const pid_t master = Pid();
    if (master <= 0) return files;
    std::vector<pid_t> pids = {master};
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos && ParentOf(std::stoi(name)) == master) {
        pids.push_back(std::stoi(name));
      }
    }
    for (pid_t pid : pids) {
      const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
      for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (!link_ec && target.starts_with(dir.string() + "/")) files.push_back(target);
      }
    }
    return files;
  }

  // One request over HTTPS to 127.0.0.1:`port` (the test's port by default), not
  // checking the certificate. `extra`: more curl options ("--max-time", "3", ...).
  Answer Https(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
               const std::vector<std::string>& extra = {}, int port = 0) const {
    const std::string head_file = dev_.Path("/tmp-curl-headers");
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--http1.1", "-X", method, "-D", head_file,
                                     "-w", "\n%{http_code}"};
    for (const auto& [k, v] : headers) argv.insert(argv.end(), {"-H", k + ": " + v});
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", "@-"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port != 0 ? port : port_) + path);
    Answer a;
    auto p = orvel::Process::Start(
        {.argv = argv,
         .stdin_data = body.empty() ? std::nullopt : std::optional<std::string>(body),
         .output = orvel::Process::Output::kSeparate});
    if (!p) {
      a.error = p.error().message();
      return a;
    }
    a.curl_exit = p->Wait().exit_code;
    a.error = p->err();
    std::string out = p->out();
    const size_t nl = out.rfind('\n');
    if (nl != std::string::npos) {
      a.status = std::atoi(out.c_str() + nl + 1);
      a.body = out.substr(0, nl);
    }
    a.headers = dev_.ReadFile("/tmp-curl-headers");
    return a;
  }

  // Https as a client sends it: with `token` as its bearer token when one is given, and
  // `body` as JSON; each request may take up to a minute.
  Answer HttpsAs(const std::string& method, const std::string& path, const std::string& token = "",
                 const std::string& body = "") const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Https(method, path, headers, body, {"--max-time", "60"});
  }

  // Waits until something accepts TCP connections on 127.0.0.1:`port`.
  bool WaitListening(int port = 0, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Accepts(port != 0 ? port : port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

 private:
  // The parent of `pid`; 0 when it is gone.
  static pid_t ParentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(line.substr(paren + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    return static_cast<pid_t>(ppid);
  }
  static bool Zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  }

  const SimDevice& dev_;
  int port_;
  bool installed_ = false;
  std::string install_output_;
};

}  // namespace orvel::platform::testutil
