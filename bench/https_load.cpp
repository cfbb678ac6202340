// A load generator for HTTPS: N keep-alive TLS connections (one handshake each), each on
// a thread of its own, send a fixed number of GET requests in total with optional
// headers; it reports requests per second and the p50/p99/max latency of one request.
//
//   https_load --url https://127.0.0.1:8443/api/v1/security/httpserver -H "Authorization: Bearer ..." -c 16
//   https_load ... -n 100000 --label daemon
//
// Each answer must be complete (Content-Length or chunked) with status 200; anything else
// counts as an error and the connection is opened anew, as it is (without an error) after
// an answer that closes it. The server's certificate is not
// checked (the device's is self-signed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "load.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;
  int port = 443;
  std::string path = "/";
};

bool ParseUrl(const std::string& url, Target& t) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = hostport.rfind(':');
  t.host = hostport.substr(0, colon);
  if (colon != std::string::npos) t.port = std::stoi(hostport.substr(colon + 1));
  return true;
}

// One TLS connection; null on failure.
SSL* Connect(SSL_CTX* ctx, const Target& t) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(t.port));
  if (fd < 0 || ::inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

void Close(SSL* ssl) {
  if (ssl == nullptr) return;
  const int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  ::close(fd);
}

bool WriteAll(SSL* ssl, const std::string& s) {
  return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
}

bool Fill(SSL* ssl, std::string& buf) {
  char chunk[16384];
  const int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// Reads one answer; `buf` keeps what follows it. True for a complete 200 answer;
// `closing` tells that the server closes the connection after it.
bool ReadAnswer(SSL* ssl, std::string& buf, bool& closing) {
  size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(ssl, buf)) return false;
  }
  const bench::Head head = bench::ReadHead(std::string_view(buf).substr(0, header_end));
  if (head.closing) closing = true;
  const bool ok = head.ok;
  size_t at = header_end + 4;
  if (!head.chunked) {
    const size_t total = at + static_cast<size_t>(std::max(head.length, 0L));
    while (buf.size() < total) {
      if (!Fill(ssl, buf)) return false;
    }
    buf.erase(0, total);
    return ok && head.length >= 0;
  }
  for (;;) {
    size_t eol;
    while ((eol = buf.find("\r\n", at)) == std::string::npos) {
      if (!Fill(ssl, buf)) return false;
    }
    const size_t size = std::stoul(buf.substr(at, eol - at), nullptr, 16);
    const size_t end = eol + 2 + size + 2;
    while (buf.size() < end) {
      if (!Fill(ssl, buf)) return false;
    }
    at = end;
    if (size == 0) break;
  }
  buf.erase(0, at);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"HTTPS load over keep-alive connections"};
  std::string url;
  std::vector<std::string> headers;
  bench::RunOptions opts;
  app.add_option("--url", url, "https://<IPv4 address>:<port>/<path>")->required();
  app.add_option("-H", headers, "a request header, \"Name: value\"");
  bench::AddRunOptions(app, opts, "connections");
  CLI11_PARSE(app, argc, argv);
  const int connections = opts.connections;
  const long requests = opts.requests;
  Target target;
  if (!ParseUrl(url, target)) {
    fmt::print(stderr, "https_load: not an https URL: {}\n", url);
    return 2;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: https_load\r\n", target.path,
                                    target.host);
  for (const std::string& h : headers) request += h + "\r\n";
  request += "\r\n";

  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int t = 0; t < connections; ++t) {
    const long share = bench::ShareOf(requests, connections, t);
    threads.emplace_back([&, t, share] {
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(static_cast<size_t>(share));
      SSL* ssl = Connect(ctx, target);
      std::string buf;
      for (long i = 0; i < share; ++i) {
        if (ssl == nullptr) ssl = Connect(ctx, target);
        const auto start = Clock::now();
        bool closing = false;
        const bool ok = ssl != nullptr && WriteAll(ssl, request) && ReadAnswer(ssl, buf, closing);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) ++errors;
        if (!ok || closing) {  // a server's limit of requests per connection is no error
          Close(ssl);
          ssl = nullptr;
          buf.clear();
        }
      }
      Close(ssl);
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  SSL_CTX_free(ctx);

  const std::vector<double> all = bench::MergeSorted(latencies);
  fmt::print("{:<14} conns={:<4} requests={:<8} errors={:<4} req/s={:<10.0f} p50={:.0f}us p99={:.0f}us max={:.0f}us\n",
             opts.label, connections, requests, errors.load(), static_cast<double>(requests) / seconds,
             bench::Percentile(all, 0.50), bench::Percentile(all, 0.99), all.empty() ? 0.0 : all.back());
  return errors.load() == 0 ? 0 : 1;
}
