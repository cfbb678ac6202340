// Load generator and service for bench/run_tunnel.sh: the same programs run over the
// tunnel (client's local port -> broker -> device -> service) and over direct TCP, so the
// two figures differ only by the path.
//
//   tunnel_load serve ADDR              the service: per connection, a first byte chooses
//                                       S (sink, acknowledges the count), L (sink reading
//                                       64 KiB/s), D (source of a count of bytes), E (echo)
//   tunnel_load up ADDR BYTES           MB/s of BYTES sent to a sink, until acknowledged
//   tunnel_load down ADDR BYTES         MB/s of BYTES read from a source
//   tunnel_load rtt ADDR COUNT          one-byte round trips: median and p99 in ms
//   tunnel_load slow ADDR BYTES         BYTES to the slow sink: what was sent before the end
//
// The bytes are a pattern of their position (every 4-byte word a hash of its offset), so
// a hole or a reordering anywhere is seen by the reader.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint32_t PatternWord(uint64_t word);

char PatternByte(uint64_t i) { return static_cast<char>(PatternWord(i / 4) >> (8 * (i % 4))); }

uint32_t PatternWord(uint64_t word) {
  uint32_t x = static_cast<uint32_t>(word) * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return x;
}

// The pattern's bytes [from, from + n) into `out`, a word at a time: the generator must
// not be what limits a direct TCP connection.
void FillAt(char* out, uint64_t from, size_t n) {
  size_t k = 0;
  for (; k < n && (from + k) % 4 != 0; ++k) out[k] = PatternByte(from + k);
  for (; k + 4 <= n; k += 4) {
    const uint32_t w = PatternWord((from + k) / 4);  // little-endian: byte j is w >> 8j
    std::memcpy(out + k, &w, 4);
  }
  for (; k < n; ++k) out[k] = PatternByte(from + k);
}

void Fill(std::vector<char>& buf, uint64_t from, size_t n) { FillAt(buf.data(), from, n); }

// Whether `p` holds the pattern's bytes [from, from + n).
bool Matches(const char* p, uint64_t from, size_t n) {
  thread_local std::vector<char> want;
  if (want.size() < n) want.resize(n);
  FillAt(want.data(), from, n);
  return std::memcmp(p, want.data(), n) == 0;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tunnel_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in Addr(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) Die("address");
  return a;
}

int Connect(const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Addr(addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) Die("connect");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A stream that lost bytes on the way would wait for them for ever: fail instead.
  const timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads until the end of the stream at `rate` bytes a second (0: at once), checking the
// pattern; the byte count, and whether every byte was right.
std::pair<uint64_t, bool> Sink(int fd, uint64_t rate) {
  std::vector<char> buf(rate == 0 ? 1 << 20 : rate / 16);
  uint64_t got = 0;
  bool intact = true;
  const auto start = Clock::now();
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    intact = intact && Matches(buf.data(), got, static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
    if (rate != 0) std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1000000 / rate));
  }
  return {got, intact};
}

void ServeOne(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char kind = 0;
  if (!ReadFull(fd, &kind, 1)) return (void)::close(fd);
  if (kind == 'S' || kind == 'L') {
    uint64_t want = 0;
    if (!ReadFull(fd, reinterpret_cast<char*>(&want), sizeof want)) return (void)::close(fd);
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    bool intact = true;
    if (kind == 'L') {
      auto [n, ok] = Sink(fd, 64 << 10);
      got = n;
      intact = ok;
    } else {
      while (got < want) {
        const ssize_t n = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), want - got), 0);
        if (n <= 0) break;
        intact = intact && Matches(buf.data(), got, static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
      }
      const char ack = got == want && intact ? 'K' : 'X';
      WriteAll(fd, &ack, 1);
    }
    std::printf("sink %c: %llu bytes, %s\n", kind, static_cast<unsigned long long>(got), intact ? "intact" : "BROKEN");
    std::fflush(stdout);
  } else if (kind == 'D') {
    uint64_t want = 0;
    if (ReadFull(fd, reinterpret_cast<char*>(&want), sizeof want)) {
      std::vector<char> buf(256 << 10);
      for (uint64_t sent = 0; sent < want;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), want - sent));
        Fill(buf, sent, n);
        if (!WriteAll(fd, buf.data(), n)) break;
        sent += n;
      }
      char end;
      (void)::recv(fd, &end, 1, 0);  // the reader closes first
    }
  } else if (kind == 'E') {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      if (!WriteAll(fd, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(fd);
}

int Serve(const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Addr(addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) Die("listen");
  std::printf("listening\n");
  std::fflush(stdout);
  while (true) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(ServeOne, c).detach();  // the service lives until the script ends it
  }
}

double MBps(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

int Up(const std::string& addr, uint64_t bytes, char kind) {
  const int fd = Connect(addr);
  char head[9] = {kind};
  std::memcpy(head + 1, &bytes, sizeof bytes);
  const auto start = Clock::now();
  if (!WriteAll(fd, head, sizeof head)) Die("write");
  // The slow case ends with the session: its end is read while the writer may be blocked
  // on a window that no longer opens, and frees it.
  std::thread watch;
  if (kind == 'L') {
    watch = std::thread([fd] {
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  }
  std::vector<char> buf(256 << 10);
  uint64_t sent = 0;
  while (sent < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
    Fill(buf, sent, n);
    if (!WriteAll(fd, buf.data(), n)) break;
    sent += n;
  }
  if (kind == 'L') {
    watch.join();
    std::printf("%llu %s\n", static_cast<unsigned long long>(sent), sent < bytes ? "closed" : "completed");
    return 0;
  }
  char ack = 0;
  if (!ReadFull(fd, &ack, 1) || ack != 'K') {
    std::printf("failed\n");
    return 1;
  }
  std::printf("%.1f\n", MBps(bytes, Clock::now() - start));
  return 0;
}

int Down(const std::string& addr, uint64_t bytes) {
  const int fd = Connect(addr);
  char head[9] = {'D'};
  std::memcpy(head + 1, &bytes, sizeof bytes);
  const auto start = Clock::now();
  if (!WriteAll(fd, head, sizeof head)) Die("write");
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  bool intact = true;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    intact = intact && Matches(buf.data(), got, static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  const auto took = Clock::now() - start;
  ::close(fd);
  if (got != bytes || !intact) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("%.1f\n", MBps(bytes, took));
  return 0;
}

int Rtt(const std::string& addr, int count) {
  const int fd = Connect(addr);
  const char e = 'E';
  if (!WriteAll(fd, &e, 1)) Die("write");
  std::vector<double> ms;
  for (int i = 0; i < count + 20; ++i) {
    char c = static_cast<char>('a' + i % 26), back = 0;
    const auto t0 = Clock::now();
    if (!WriteAll(fd, &c, 1) || !ReadFull(fd, &back, 1) || back != c) Die("echo");
    if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %.2f\n", ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: tunnel_load serve|up|down|rtt|slow ADDR [BYTES|COUNT]\n");
    return 2;
  }
  const std::string mode = argv[1], addr = argv[2];
  const uint64_t n = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  if (mode == "serve") return Serve(addr);
  if (mode == "up") return Up(addr, n, 'S');
  if (mode == "slow") return Up(addr, n, 'L');
  if (mode == "down") return Down(addr, n);
  if (mode == "rtt") return Rtt(addr, static_cast<int>(n));
  std::fprintf(stderr, "tunnel_load: unknown mode %s\n", mode.c_str());
  return 2;
}
