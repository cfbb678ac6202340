// What the load generators (http_unix_load, https_load, audit_post_load) share: the
// options of a fixed-count run, the Unix-socket client's connect and write, the reading
// of an answer's head, each client's share of the requests, and the latency figures.
//
//   bench::RunOptions opts;
//   bench::AddRunOptions(app, opts, "clients");            // -c, -n, --label
//   const long share = bench::ShareOf(opts.requests, opts.connections, t);
//   bench::Head head = bench::ReadHead(buf.substr(0, header_end));
//   std::vector<double> all = bench::MergeSorted(latencies);
//   fmt::print("p50={:.0f}us", bench::Percentile(all, 0.50));
//
// Header-only; plain functions without state.
#pragma once

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace bench {

// A run of a fixed number of requests shared out over N clients.
struct RunOptions {
  int connections = 16;
  long requests = 100000;
  std::string label{};  // printed with the figures
};

// -c (1 to 1024, `clients_help`), -n (1 to 100000000) and --label.
inline void AddRunOptions(CLI::App& app, RunOptions& o, const std::string& clients_help) {
  app.add_option("-c", o.connections, clients_help)->check(CLI::Range(1, 1024));
  app.add_option("-n", o.requests, "requests in total")->check(CLI::Range(1L, 100000000L));
  app.add_option("--label", o.label, "name printed with the figures");
}

// The requests of client `t` when `total` are shared out evenly over `clients`: the
// first total % clients clients take one more.
inline long ShareOf(long total, int clients, int t) { return total / clients + (t < total % clients ? 1 : 0); }

// A connected Unix stream socket, or -1.
inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `s`; false when the peer is gone.
inline bool WriteAll(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// What an answer's head (the text before its blank line) says.
struct Head {
  bool ok = false;       // the status line is "HTTP/1.1 200"
  long length = -1;      // Content-Length; -1 without one
  bool chunked = false;  // Transfer-Encoding: chunked
  bool closing = false;  // Connection: close
};

inline Head ReadHead(std::string_view head) {
  auto is = [](std::string_view line, std::string_view name) {
    return line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
  };
  Head h;
  h.ok = head.substr(0, 12) == "HTTP/1.1 200";
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(at, eol - at);
    if (is(line, "content-length:")) h.length = std::stol(std::string(line.substr(15)));
    if (is(line, "transfer-encoding:") && line.find("chunked") != std::string_view::npos) h.chunked = true;
    if (is(line, "connection:") && line.find("close") != std::string_view::npos) h.closing = true;
    at = eol + 2;
  }
  return h;
}

// Every client's latencies in one list, sorted.
inline std::vector<double> MergeSorted(const std::vector<std::vector<double>>& per_client) {
  std::vector<double> all;
  for (const auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

// The element at p of a sorted list (the last at most); 0 for an empty list.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace bench
