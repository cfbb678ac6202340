#include "orvel-edge/lib/web/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/mutex.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/lib/web/conn.h"

namespace orvel::edge::web {

using namespace std::chrono_literals;

namespace {

// How long a connection at the cap may go without sending before it counts as silent
// and can be closed for a waiting client. A client on the same machine sends its
// request as soon as it has connected; this leaves a loaded machine time to schedule it.
constexpr auto kSilentAfter = 100ms;

void NoopSignalHandler(int) {}

// Writes to a gone peer must fail with EPIPE instead of ending the process (sendfile
// has no MSG_NOSIGNAL). A handler (rather than SIG_IGN) is reset to the default by
// exec, so the daemon's children still get the ordinary SIGPIPE behaviour.
void CatchSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) return;
    struct sigaction sa {};
    sa.sa_handler = NoopSignalHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Gives the memory that the allocator holds unused back to the system. Under
// AddressSanitizer the allocator is the sanitizer's, and glibc's has nothing to give.
void TrimAllocator() {
#if defined(__SANITIZE_ADDRESS__)
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
  ::malloc_trim(0);
#endif
#else
  ::malloc_trim(0);
#endif
}

void Wake(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
}

}  // namespace

// Named rather than file-local: Server::Impl holds it, and a member of the exported
// Server may not hold a type of this file's anonymous namespace (g++ reports that once
// the file is compiled as part of a larger one, as a unity build does).
namespace server_internal {

// The request side of the pool in one word, so that its invariant holds at every
// step: busy (connections that hold a request slot) + idle (workers waiting in accept)
// never exceeds the connection cap.
class Slots {
 public:
  struct Counts {
    uint32_t busy, idle;
  };
  Counts Load() const { return Split(word_.load(std::memory_order_acquire)); }
  // A waiting worker took a connection.
  Counts Accepted() { return Split(word_.fetch_add(kBusy - 1, std::memory_order_acq_rel) + kBusy - 1); }
  // A connection ended and its worker waits again.
  void Finished() { word_.fetch_add(1 - kBusy, std::memory_order_acq_rel); }
  // A connection ended and its worker stops.
  void Dropped() { word_.fetch_sub(kBusy, std::memory_order_acq_rel); }
  // A long answer released its connection's request slot.
  Counts Released() { return Split(word_.fetch_sub(kBusy, std::memory_order_acq_rel) - kBusy); }
  // One more busy or idle, when the cap allows.
  bool TakeBusy(uint32_t cap) { return Take(kBusy, cap); }
  bool TakeIdle(uint32_t cap) { return Take(1, cap); }
  void DropIdle() { word_.fetch_sub(1, std::memory_order_acq_rel); }
  // One idle worker less, as long as another remains.
  bool RetireIdle() {
    uint64_t w = word_.load(std::memory_order_acquire);
    while (Split(w).idle > 1) {
      if (word_.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t kBusy = uint64_t{1} << 32;
  static Counts Split(uint64_t w) { return {static_cast<uint32_t>(w >> 32), static_cast<uint32_t>(w)}; }
  bool Take(uint64_t what, uint32_t cap) {
    uint64_t w = word_.load(std::memory_order_acquire);
    while (true) {
      Counts c = Split(w);
      if (c.busy + c.idle >= cap) return false;
      if (word_.compare_exchange_weak(w, w + what, std::memory_order_acq_rel)) return true;
    }
  }
  std::atomic<uint64_t> word_{0};
};

// A bounded set of places that clients share (PlaceBounds): taken as a long exchange
// begins or ends, or as a request of an account takes or gives its request slot.
class Places {
 public:
  explicit Places(const PlaceBounds& b)
      : per_client_(std::max<size_t>(b.per_client, 1)),
        open_{b.total - std::min(b.reserved + b.reserved_operators, b.total), b.total - std::min(b.reserved, b.total),
              b.total} {}

  ConnHost::LongAdmission Take(const AnswerClient& client) {
    MutexLock lock(mu_);
    // A client past its share is told so, whatever the others hold.
    auto it = of_client_.find(client.key);
    if (it != of_client_.end() && it->second >= per_client_) return ConnHost::LongAdmission::kClientFull;
    // Each rank leaves the places kept for the ranks above it free between its clients.
    if (held_.load(std::memory_order_relaxed) >= open_[static_cast<size_t>(client.rank)]) {
      return ConnHost::LongAdmission::kServerFull;
    }
    if (it == of_client_.end()) it = of_client_.emplace(client.key, 0).first;
    ++it->second;
    held_.fetch_add(1, std::memory_order_acq_rel);
    return ConnHost::LongAdmission::kAdmitted;
  }

  // Takes a place for `key` whatever the bounds: one that they never refuse.
  void Count(const std::string& key) {
    MutexLock lock(mu_);
    ++of_client_[key];
    held_.fetch_add(1, std::memory_order_acq_rel);
  }

  void Give(const std::string& key) {
    MutexLock lock(mu_);
    if (auto it = of_client_.find(key); it != of_client_.end() && --it->second == 0) of_client_.erase(it);
    held_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Places taken now (read without the lock).
  uint32_t held() const { return held_.load(std::memory_order_acquire); }

 private:
  const size_t per_client_;
  const size_t open_[3];  // by Rank: the places held at most once a client of it takes one
  Mutex mu_;
  std::atomic<uint32_t> held_{0};  // changed under mu_
  std::map<std::string, uint32_t> of_client_ ORVEL_GUARDED_BY(mu_);
};

// What clients hold of a budget of bytes, and the rule by which one takes more: within
// its share, and within what its rank may take of the total (ByteBounds, the bounds of
// the moment). Guarded by its owner.
class ByteHoldings {
 public:
  ConnHost::LongAdmission Take(const AnswerClient& client, uint64_t bytes, const ByteBounds& b) {
    if (auto a = Admits(client, bytes, b); a != ConnHost::LongAdmission::kAdmitted) return a;
    auto it = of_client_.find(client.key);
    if (it == of_client_.end()) it = of_client_.emplace(client.key, 0).first;
    it->second += bytes;
    held_ += bytes;
    return ConnHost::LongAdmission::kAdmitted;
  }

  // Gives back up to `bytes` of what `key` holds; what it gave back.
  uint64_t Give(const std::string& key, uint64_t bytes) {
    auto it = of_client_.find(key);
    if (it == of_client_.end()) return 0;
    const uint64_t given = std::min(bytes, it->second);
    it->second -= given;
    held_ -= given;
    if (it->second == 0) of_client_.erase(it);
    return given;
  }

  // Whether `client` may take `bytes` more now, as Take would answer (taking nothing).
  ConnHost::LongAdmission Admits(const AnswerClient& client, uint64_t bytes, const ByteBounds& b) const {
    auto it = of_client_.find(client.key);
    const uint64_t own = it == of_client_.end() ? 0 : it->second;
    if (bytes > b.per_client || own > b.per_client - bytes) return ConnHost::LongAdmission::kClientFull;
    const uint64_t open = OpenTo(client.rank, b);
    if (bytes > open || held_ > open - bytes) return ConnHost::LongAdmission::kServerFull;
    return ConnHost::LongAdmission::kAdmitted;
  }

  uint64_t held() const { return held_; }

  // What clients of `rank` may hold between them: those that are not privileged leave the
  // kept bytes free.
  static uint64_t OpenTo(Rank rank, const ByteBounds& b) {
    return rank == Rank::kPrivileged ? b.total : b.total - std::min(b.reserved, b.total);
  }

 private:
  uint64_t held_ = 0;
  std::map<std::string, uint64_t> of_client_;
};

// A budget of bytes that clients share (ByteBounds): taken as a body grows, given back
// when its request ends.
class ByteBudget {
 public:
  explicit ByteBudget(const ByteBounds& b) : bounds_(b) {}

  ConnHost::LongAdmission Take(const AnswerClient& client, uint64_t bytes) {
    MutexLock lock(mu_);
    return holdings_.Take(client, bytes, bounds_);
  }

  void Give(const std::string& key, uint64_t bytes) {
    MutexLock lock(mu_);
    holdings_.Give(key, bytes);
  }

 private:
  const ByteBounds bounds_;
  Mutex mu_;
  ByteHoldings holdings_ ORVEL_GUARDED_BY(mu_);
};

}  // namespace server_internal

bool MayChange(std::string_view method) { return method != "GET" && method != "HEAD"; }

// ---- the upload spool's budget ------------------------------------------------------------

struct SpoolBudget::Impl {
  Impl(FreeBytes f, const SpoolShares& shares)
      : free(std::move(f)),
        margin_percent(std::min<uint64_t>(shares.margin_percent, 100)),
        reserved_percent(std::min<uint64_t>(shares.reserved_percent, 100)),
        reserved_operators_percent(std::min<uint64_t>(shares.reserved_operators_percent, 100)) {}

  const FreeBytes free;
  const uint64_t margin_percent, reserved_percent, reserved_operators_percent;
  Mutex mu;
  server_internal::ByteHoldings holdings ORVEL_GUARDED_BY(mu);
  uint64_t spooled ORVEL_GUARDED_BY(mu) = 0;                   // of what is held, written to disk
  std::map<std::string, uint32_t> holds ORVEL_GUARDED_BY(mu);  // by client: its holds now
};

SpoolBudget::FreeBytes SpoolBudget::FreeBytesOf(std::string dir) {
  return [dir = std::move(dir)]() -> Result<uint64_t> {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return Fail(Errorf("statvfs {}: {}", dir, ErrnoText(errno)));
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  };
}

SpoolBudget::SpoolBudget(FreeBytes free, SpoolShares shares) : impl_(std::make_unique<Impl>(std::move(free), shares)) {}

SpoolBudget::~SpoolBudget() = default;

SpoolBudget::Admission SpoolBudget::Take(const AnswerClient& client, uint64_t held, uint64_t bytes, uint64_t in_all) {
  // Read before the lock: a file system may be slow to answer, and nobody waits on it.
  const Result<uint64_t> free = impl_->free();
  if (!free) return Admission::kServerFull;
  // The disk itself is full: what the hold has begun cannot be written.
  if (held > 0 && *free < bytes) return Admission::kNoSpace;
  MutexLock lock(impl_->mu);
  // Within a file system's size: the sums and products below cannot overflow.
  const uint64_t room =
      (std::min<uint64_t>(*free, uint64_t{1} << 56) + impl_->spooled) / 100 * (100 - impl_->margin_percent);
  // What is kept from the client's rank for the ranks above it.
  uint64_t kept = 0;
  if (client.rank != Rank::kPrivileged) kept += room / 100 * impl_->reserved_percent;
  if (client.rank == Rank::kOrdinary) kept += room / 100 * impl_->reserved_operators_percent;
  const uint64_t part = room - std::min(kept, room);
  if (in_all > part) return Admission::kTooLarge;
  // A client with other holds than this one keeps them all within half of its part.
  auto it = impl_->holds.find(client.key);
  uint32_t others = it == impl_->holds.end() ? 0 : it->second;
  if (held > 0 && others > 0) --others;  // this one
  const ByteBounds bounds{.total = room, .per_client = others > 0 ? part / 2 : part, .reserved = kept};
  auto a =
      held > 0 ? ConnHost::LongAdmission::kAdmitted : impl_->holdings.Admits(client, std::max(in_all, bytes), bounds);
  if (a == ConnHost::LongAdmission::kAdmitted) a = impl_->holdings.Take(client, bytes, bounds);
  switch (a) {
    case ConnHost::LongAdmission::kAdmitted:
      if (held == 0 && bytes > 0) ++impl_->holds[client.key];
      return Admission::kAdmitted;
    case ConnHost::LongAdmission::kClientFull: return Admission::kClientFull;
    case ConnHost::LongAdmission::kServerFull: return Admission::kServerFull;
  }
  return Admission::kServerFull;
}

void SpoolBudget::Spooled(uint64_t bytes) {
  MutexLock lock(impl_->mu);
  impl_->spooled = std::min(impl_->holdings.held(), impl_->spooled + bytes);
}

void SpoolBudget::Give(const std::string& key, uint64_t held, uint64_t bytes, uint64_t spooled) {
  MutexLock lock(impl_->mu);
  const uint64_t given = impl_->holdings.Give(key, bytes);
  impl_->spooled -= std::min(impl_->spooled, std::min(spooled, given));
  impl_->spooled = std::min(impl_->spooled, impl_->holdings.held());
  if (held == 0 || bytes < held) return;
  if (auto it = impl_->holds.find(key); it != impl_->holds.end() && --it->second == 0) impl_->holds.erase(it);
}

struct Server::Impl final : ConnHost {
  const Router& router;
  ServerOptions opt;
  const uint32_t cap;

  // Guards the slot table's ownership fields (thread, in_use), exited, the listener's
  // bookkeeping, `serving`, and the monitor's and Shutdown's waits. Never taken while a
  // request is served.
  Mutex mu;
  CondVar cv;
  std::unique_ptr<ConnSlot[]> table;  // one per possible worker; never reallocated
  size_t table_size;
  std::vector<std::thread> exited ORVEL_GUARDED_BY(mu);  // workers that ended, to be joined
  // Set under mu once, before any worker starts; the workers read them without.
  int listen_fd = -1;
  std::string path;
  dev_t sock_dev ORVEL_GUARDED_BY(mu) = 0;
  ino_t sock_ino ORVEL_GUARDED_BY(mu) = 0;
  bool serving ORVEL_GUARDED_BY(mu) = false;
  bool listener_stopped ORVEL_GUARDED_BY(mu) = false;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> streams_ended{false};  // EndStreams was called
  server_internal::Slots slots;
  // The places of each kind of long exchange (ConnHost::LongKind, in its order).
  server_internal::Places places[3];
  server_internal::ByteBudget body_memory;
  server_internal::Places slot_shares;  // of the request slots
  std::atomic<uint64_t> evictions_done{0};

  UniqueFd wake_fd;     // eventfd: wakes the monitor's poll
  UniqueFd epoll_fd;    // the hang-up watcher's set of connections
  UniqueFd watch_wake;  // eventfd: ends the watcher (key 0 in the epoll set)
  std::thread watcher;
  // The warden asks the checks of the live streams (ServerOptions::stream_grant).
  Mutex warden_mu;
  CondVar warden_cv;
  bool warden_stop ORVEL_GUARDED_BY(warden_mu) = false;
  bool warden_idle ORVEL_GUARDED_BY(warden_mu) = false;  // asleep until a stream begins
  std::thread warden;

  Impl(const Router& r, ServerOptions o)
      : router(r),
        opt(std::move(o)),
        cap(static_cast<uint32_t>(std::max<size_t>(opt.max_connections, 1))),
        table_size(cap + opt.long_answers.total + opt.streams.total + opt.uploads.total + 1),
        places{server_internal::Places(opt.long_answers), server_internal::Places(opt.streams),
               server_internal::Places(opt.uploads)},
        body_memory(opt.body_memory),
        slot_shares(PlaceBounds{.total = cap, .per_client = opt.request_slots.per_client,
                                .reserved = opt.request_slots.reserved,
                                .reserved_operators = opt.request_slots.reserved_operators}),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        epoll_fd(::epoll_create1(EPOLL_CLOEXEC)),
        watch_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_fd.valid() || !epoll_fd.valid() || !watch_wake.valid()) {
      throw std::system_error(errno, std::generic_category(), "http server: eventfd/epoll");
    }
    // A server told of no budget shared with others spools within one of its own.
    if (!opt.spool_budget) opt.spool_budget = std::make_shared<SpoolBudget>(SpoolBudget::FreeBytesOf(SpoolRoot(opt)));
    table = std::make_unique<ConnSlot[]>(table_size);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, watch_wake.get(), &ev);
    watcher = std::thread([this] { WatchLoop(); });
    warden = std::thread([this] { WardenLoop(); });
  }

  ~Impl() override {
    Stop();
    for (size_t i = 0; i < table_size; ++i) table[i].Cut();
    // Workers leave their threads to `exited` as they end; wait for all of them.
    while (true) {
      std::vector<std::thread> joinable;
      {
        MutexLock lock(mu);
        joinable.swap(exited);
        for (size_t i = 0; i < table_size; ++i) {
          if (table[i].thread.joinable()) joinable.push_back(std::move(table[i].thread));
        }
      }
      if (joinable.empty()) break;
      for (auto& t : joinable) {
        if (t.joinable()) t.join();
      }
    }
    Wake(watch_wake.get());
    if (watcher.joinable()) watcher.join();
    {
      MutexLock lock(warden_mu);
      warden_stop = true;
      warden_cv.NotifyAll();
    }
    if (warden.joinable()) warden.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }

  // ---- ConnHost -----------------------------------------------------------------------

  bool ShuttingDown() const override { return shutting_down.load(std::memory_order_acquire); }

  bool StreamsEnded() const override {
    // Pairs with the fence in EndStreams: a stream whose slot was marked kStream before
    // this check is either seen there or sees the flag here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return streams_ended.load(std::memory_order_relaxed) || ShuttingDown();
  }

  void EndStreams() {
    streams_ended.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (size_t i = 0; i < table_size; ++i) {
      if (table[i].state() == ConnSlot::State::kStream) table[i].CancelRequest();
    }
  }

  server_internal::Places& PlacesOf(LongKind kind) { return places[static_cast<size_t>(kind)]; }

  LongAdmission BeginLong(LongKind kind, const AnswerClient& client) override {
    if (LongAdmission a = PlacesOf(kind).Take(client); a != LongAdmission::kAdmitted) return a;
    // The request slot goes back to the pool; without a waiting worker, one is started
    // to take the next connection.
    if (server_internal::Slots::Counts c = slots.Released(); c.idle == 0) SpawnWorker();
    return LongAdmission::kAdmitted;
  }

  bool EndLong(LongKind kind, const std::string& key) override {
    PlacesOf(kind).Give(key);
    NotifyIfShuttingDown();
    return !ShuttingDown() && slots.TakeBusy(cap);
  }

  LongAdmission TakeBodyMemory(const AnswerClient& client, uint64_t bytes) override {
    return body_memory.Take(client, bytes);
  }

  void GiveBodyMemory(const std::string& key, uint64_t bytes) override { body_memory.Give(key, bytes); }

  LongAdmission TakeSlotShare(const std::string& account, Rank rank) override {
    if (rank != Rank::kPrivileged) return slot_shares.Take(AnswerClient{.key = account, .rank = rank});
    slot_shares.Count(account);
    return LongAdmission::kAdmitted;
  }

  void GiveSlotShare(const std::string& account) override { slot_shares.Give(account); }

  void StreamBegan() override {
    // Only a warden asleep for want of streams needs waking; one that is already
    // counting its interval asks the new stream in its next round.
    MutexLock lock(warden_mu);
    if (warden_idle) warden_cv.NotifyAll();
  }

  uint32_t LongHeld() const {
    uint32_t n = 0;
    for (const auto& p : places) n += p.held();
    return n;
  }

  void StopWatching(int fd) override { ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, fd, nullptr); }

  void Log(std::string_view line) const override {
    if (opt.log) opt.log(line);
  }

  // ---- listening ----------------------------------------------------------------------

  Status Listen(const std::string& p) {
    MutexLock lock(mu);
    auto fail = [&](std::string_view op, int err) {
      return Fail(Errorf("listen unix {}: {}: {}", p, op, ErrnoText(err)));
    };
    if (listen_fd >= 0) return Fail(Errorf("listen unix {}: the server is already listening", p));
    if (ShuttingDown()) return Fail(ErrServerClosed);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.empty() || p.size() >= sizeof addr.sun_path) return fail("bind", EINVAL);
    std::copy(p.begin(), p.end(), addr.sun_path);
    // A stale socket of an earlier run; bind reports what cannot be removed.
    ::unlink(p.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket", errno);
    // The socket file takes this mode at bind, so nobody else can connect before the
    // final mode is set.
    ::fchmod(fd.get(), 0600);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", errno);
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      int err = errno;
      ::unlink(p.c_str());
      return fail("listen", err);
    }
    struct stat st {};
    if (::chmod(p.c_str(), 0644) != 0 || ::stat(p.c_str(), &st) != 0) {
      int err = errno;
      ::unlink(p.c_str());
      return fail("chmod", err);
    }
    // Workers wait in a blocking accept; its time-out lets a spare one notice that it
    // is not needed.
    SetSocketTimeout(fd.get(), SO_RCVTIMEO, opt.spare_thread_timeout);
    listen_fd = fd.Release();
    path = p;
    sock_dev = st.st_dev;
    sock_ino = st.st_ino;
    return {};
  }

  // Stops accepting and removes the socket file unless another server has bound the
  // path since (an audit daemon taking the socket over). The descriptor stays open
  // until the workers are gone, so that none can ever accept on a reused number.
  void StopListenerLocked() ORVEL_REQUIRES(mu) {
    if (listen_fd < 0 || listener_stopped) return;
    listener_stopped = true;
    ::shutdown(listen_fd, SHUT_RDWR);  // wakes every worker blocked in accept
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino) ::unlink(path.c_str());
  }

  // ---- the pool -----------------------------------------------------------------------

  // Starts a worker that waits for a connection, when the cap leaves room for one.
  void SpawnWorker() {
    if (ShuttingDown() || !slots.TakeIdle(cap)) return;
    MutexLock lock(mu);
    JoinExitedLocked();
    for (uint32_t i = 0; i < table_size; ++i) {
      ConnSlot& s = table[i];
      if (s.in_use) continue;
      try {
        s.thread = std::thread([this, &s, i] { WorkerMain(s, i); });
        s.in_use = true;
        return;
      } catch (const std::system_error& e) {
        Log(fmt::format("http: cannot start a worker thread: {}", e.what()));
        break;
      }
    }
    slots.DropIdle();
  }

  // Joins the workers that ended; returns how many.
  size_t JoinExitedLocked() ORVEL_REQUIRES(mu) {
    // An exited worker has handed its thread over as its last act: the join is short.
    size_t n = 0;
    for (auto& t : exited) {
      if (t.joinable()) t.join();
      ++n;
    }
    exited.clear();
    return n;
  }

  // Waits for the next connection; -1 when the worker should end instead (the server
  // stops, or the worker is a spare one that waited in vain). `retired` tells the
  // latter, which has already given its place in the pool up.
  int AcceptNext(bool& retired) {
    auto backoff = 0ms;
    while (!ShuttingDown()) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // No connection for the spare time-out: one waiting worker is enough.
        if ((retired = slots.RetireIdle())) return -1;
        continue;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (ShuttingDown()) break;
      // Out of descriptors or memory: wait a little, the connections in progress free
      // some.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      Log(fmt::format("http: Accept error: accept unix {}: {}; retrying in {}", path, ErrnoText(err),
                      DurationText(backoff)));
      pollfd w{wake_fd.get(), POLLIN, 0};
      ::poll(&w, 1, static_cast<int>(backoff.count()));
    }
    return -1;
  }

  // Counts a connection just taken; starts a worker to wait for the next one, and
  // tells the monitor when the cap is reached.
  void Accepted(ConnSlot& slot) {
    server_internal::Slots::Counts c = slots.Accepted();
    slot.counted = true;
    if (c.idle == 0 && c.busy < cap) SpawnWorker();
    if (c.busy >= cap) {
      MutexLock lock(mu);
      cv.NotifyAll();
    }
  }

  void WorkerMain(ConnSlot& slot, uint32_t index) {
    Connection conn(*this, slot, router, opt);
    bool idle = true;  // counted as waiting in accept
    while (true) {
      bool retired = false;
      int fd = AcceptNext(retired);
      if (fd < 0) {
        idle = !retired;
        break;
      }
      Accepted(slot);
      ServeConnection(conn, slot, index, fd);
      if (ShuttingDown()) {
        if (slot.counted) slots.Dropped();
        idle = false;
        break;
      }
      if (slot.counted) {
        slots.Finished();
      } else if (idle = slots.TakeIdle(cap); !idle) {
        break;  // a long answer gave its request slot up, and the pool is full again
      }
    }
    if (idle) slots.DropIdle();
    MutexLock lock(mu);
    exited.push_back(std::move(slot.thread));
    slot.in_use = false;
    cv.NotifyAll();
  }

  void ServeConnection(Connection& conn, ConnSlot& slot, uint32_t index, int fd) {
    auto accepted = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = slot.Open(fd, index, conn.wake_fd());
    // Registered once for the life of the connection; closing the socket removes it.
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev);
    Outcome out = ShuttingDown() ? Outcome::kClose : conn.Run(accepted);
    bool evicted = slot.state() == ConnSlot::State::kClosing || slot.WasEvicted();
    slot.Close(out == Outcome::kAbort);
    if (evicted) {
      evictions_done.fetch_add(1, std::memory_order_acq_rel);
      MutexLock lock(mu);
      cv.NotifyAll();
    }
    NotifyIfShuttingDown();
  }

  void NotifyIfShuttingDown() {
    if (!ShuttingDown()) return;
    MutexLock lock(mu);
    cv.NotifyAll();
  }

  // ---- the monitor: Serve's own thread --------------------------------------------------

  bool AtCap() const { return slots.Load().busy >= cap; }

  // The connection to close for a client waiting at the cap: one that drains a body
  // nobody wanted after its answer (the one that has drained longest), else the one that
  // has waited longest without a complete request, once it has had kSilentAfter to send
  // one and has nothing waiting to be read. A connection just accepted, whose request is
  // on its way or not yet read by its worker, is a client like the one waiting, not a
  // silent one.
  ConnSlot* OldestSilentLocked() ORVEL_REQUIRES(mu) {
    const auto silent_since = Clock::now() - kSilentAfter;
    ConnSlot* victim = nullptr;
    ConnSlot* draining = nullptr;
    for (size_t i = 0; i < table_size; ++i) {
      ConnSlot& s = table[i];
      if (!s.in_use) continue;
      const ConnSlot::State state = s.state();
      if (state == ConnSlot::State::kDraining) {
        if (draining == nullptr || s.since() < draining->since()) draining = &s;
        continue;
      }
      if (draining != nullptr || state != ConnSlot::State::kAwaiting || s.since() > silent_since) continue;
      if (victim != nullptr && s.since() >= victim->since()) continue;
      if (!s.HasUnread()) victim = &s;
    }
    return draining != nullptr ? draining : victim;
  }

  Status Serve() {
    bool start;
    {
      MutexLock lock(mu);
      if (serving) return Fail(Error::New("http: Server is already serving"));
      if (!ShuttingDown() && listen_fd < 0) return Fail(Error::New("http: Server is not listening"));
      start = serving = !ShuttingDown();
    }
    if (start) SpawnWorker();
    UniqueMutexLock lock(mu);
    while (!ShuttingDown()) {
      if (JoinExitedLocked() > 0 && slots.Load().busy == 0 && LongHeld() == 0) {
        // The pool shrank back after a load, and the workers that ended have returned
        // what they cached to the allocator: give what the load left there back to the
        // system.
        lock.Unlock();
        TrimAllocator();
        lock.Lock();
        continue;
      }
      if (!AtCap()) {
        cv.Wait(mu);
        continue;
      }
      // At the cap no worker waits in accept: a client in the backlog gets a slot only
      // when a connection is closed for it.
      lock.Unlock();
      pollfd pfds[2] = {{listen_fd, POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      int r = ::poll(pfds, 2, 1000);
      if (r > 0 && pfds[1].revents != 0) Drain(wake_fd.get());
      lock.Lock();
      if (ShuttingDown()) break;
      if (r <= 0 || (pfds[0].revents & POLLIN) == 0 || !AtCap()) continue;
      ConnSlot* victim = OldestSilentLocked();
      if (victim == nullptr) {
        // Every connection is busy with a request, or still has time to send one: the
        // client waits.
        cv.WaitFor(mu, 5ms);
        continue;
      }
      uint64_t done = evictions_done.load(std::memory_order_acquire);
      if (!victim->Evict()) continue;
      const auto until = Clock::now() + 100ms;
      while (!ShuttingDown() && evictions_done.load() == done && cv.WaitUntil(mu, until)) {
      }
    }
    StopListenerLocked();
    serving = false;
    return Fail(ErrServerClosed);
  }

  // ---- shutting down --------------------------------------------------------------------

  // Stops accepting and wakes every waiter; idempotent.
  void Stop() {
    shutting_down.store(true, std::memory_order_release);
    Wake(wake_fd.get());
    MutexLock lock(mu);
    StopListenerLocked();
    cv.NotifyAll();
  }

  size_t OpenConnections() const { return slots.Load().busy + LongHeld(); }

  void Shutdown(std::chrono::milliseconds grace) {
    auto deadline = Clock::now() + grace;
    Stop();
    for (size_t i = 0; i < table_size; ++i) {
      ConnSlot& s = table[i];
      // Connections without a request in progress go at once; a stream has no natural
      // end to wait for, so it is told to end.
      if (s.Evict()) continue;
      if (s.state() == ConnSlot::State::kStream) s.CancelRequest();
    }
    {
      MutexLock lock(mu);
      while (OpenConnections() != 0 && cv.WaitUntil(mu, deadline)) {
      }
    }
    if (OpenConnections() == 0) return;
    for (size_t i = 0; i < table_size; ++i) table[i].Cut();
  }

  // ---- the stream warden ----------------------------------------------------------------

  // Every stream check interval while a stream runs, asks each live stream's check and
  // ends the streams whose checks fail. The checks run on this thread, outside every
  // lock, one after another: a check must be quick.
  void WardenLoop() {
    UniqueMutexLock lock(warden_mu);
    while (!warden_stop) {
      if (places[static_cast<size_t>(LongKind::kStream)].held() == 0) {
        warden_idle = true;
        warden_cv.Wait(warden_mu);
        warden_idle = false;
        continue;
      }
      warden_cv.WaitFor(warden_mu, opt.stream_check_interval);
      if (warden_stop) break;
      lock.Unlock();
      for (size_t i = 0; i < table_size; ++i) {
        ConnSlot& s = table[i];
        if (s.state() != ConnSlot::State::kStream) continue;
        auto [check, serial] = s.StreamCheckNow();
        if (!check) continue;
        bool admitted = false;
        try {
          admitted = check();
        } catch (const std::exception& e) {
          Log(fmt::format("http: checking a stream: {}", e.what()));
        } catch (...) {
          Log("http: checking a stream: unknown exception");
        }
        if (!admitted) s.CancelStream(serial);
      }
      lock.Lock();
    }
  }

  // ---- the hang-up watcher --------------------------------------------------------------

  void WatchLoop() {
    epoll_event evs[32];
    while (true) {
      int n = ::epoll_wait(epoll_fd.get(), evs, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t key = evs[i].data.u64;
        if (key == 0) return;
        size_t index = (key >> 32) - 1;
        if (index < table_size) table[index].OnHangUp(key);
      }
    }
  }
};

Server::Server(const Router& router, ServerOptions options) {
  CatchSigpipe();
  impl_ = std::make_unique<Impl>(router, std::move(options));
}

Server::~Server() = default;

Status Server::Listen(const std::string& path) { return impl_->Listen(path); }

Status Server::Serve() { return impl_->Serve(); }

void Server::EndStreams() { impl_->EndStreams(); }

size_t Server::UploadsWaiting() const { return impl_->places[static_cast<size_t>(ConnHost::LongKind::kUpload)].held(); }

void Server::Shutdown(std::chrono::milliseconds grace) { impl_->Shutdown(grace); }

}  // namespace orvel::edge::web
