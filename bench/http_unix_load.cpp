// A load generator for HTTP over a Unix stream socket: N clients, each on a thread of
// its own, send a fixed number of GET requests in total; it reports requests per
// second and the p50/p99/max latency of one request.
//
//   http_unix_load --socket /run/orvel-edge/core.sock --path /api/_/ping -c 16 -n 100000
//   http_unix_load ... --close      # a new connection per request, as nginx calls its
//                                   # upstream: HTTP/1.0 without keep-alive
//   http_unix_load ... -H "X-Real-Method: GET" -H "Authorization: Bearer ..."
//
// Keep-alive clients hold one HTTP/1.1 connection each; in close mode each request
// connects, sends, reads the answer and closes, and its latency includes the connect.
// Each answer must be complete (a Content-Length body) with status 200; anything else
// counts as an error and the connection is opened anew.
//
// The figures go out on one line as key=value pairs, for people and for run_http.sh.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "load.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one answer; `buf` keeps what follows it. True for a complete 200 answer.
bool ReadAnswer(int fd, std::string& buf) {
  char chunk[16384];
  size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  const bench::Head head = bench::ReadHead(std::string_view(buf).substr(0, header_end));
  const size_t total = header_end + 4 + static_cast<size_t>(std::max(head.length, 0L));
  while (buf.size() < total) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  buf.erase(0, total);
  return head.ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTP load over a Unix socket"};
  std::string socket_path, path = "/";
  bench::RunOptions opts;
  bool close_mode = false;
  std::vector<std::string> headers;
  app.add_option("--socket", socket_path, "Unix socket")->required();
  app.add_option("--path", path, "request path");
  bench::AddRunOptions(app, opts, "clients");
  app.add_flag("--close", close_mode, "a new connection per request (HTTP/1.0)");
  app.add_option("-H", headers, "a request header, \"Name: value\"");
  CLI11_PARSE(app, argc, argv);
  const int connections = opts.connections;
  const long requests = opts.requests;

  std::string extra;
  for (const std::string& h : headers) extra += h + "\r\n";
  const std::string request = fmt::format("GET {} HTTP/1.{}\r\nHost: _\r\nUser-Agent: http_unix_load\r\n{}\r\n", path,
                                          close_mode ? 0 : 1, extra);
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int t = 0; t < connections; ++t) {
    const long share = bench::ShareOf(requests, connections, t);
    threads.emplace_back([&, t, share] {
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(static_cast<size_t>(share));
      int fd = -1;
      std::string buf;
      for (long i = 0; i < share; ++i) {
        const auto start = Clock::now();
        if (fd < 0) fd = bench::ConnectUnix(socket_path);
        bool ok = fd >= 0 && bench::WriteAll(fd, request) && ReadAnswer(fd, buf);
        if (!ok) ++errors;
        if (!ok || close_mode) {
          if (fd >= 0) ::close(fd);
          fd = -1;
          buf.clear();
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  const std::vector<double> all = bench::MergeSorted(latencies);
  fmt::print("{:<10} mode={:<9} conns={:<4} requests={:<8} errors={:<4} rps={:<8.0f} p50={:.0f}us p99={:.0f}us max={:.0f}us\n",
             opts.label, close_mode ? "close" : "keepalive", connections, requests, errors.load(),
             static_cast<double>(requests) / seconds, bench::Percentile(all, 0.50), bench::Percentile(all, 0.99),
             all.empty() ? 0.0 : all.back());
  return errors.load() == 0 ? 0 : 1;
}
