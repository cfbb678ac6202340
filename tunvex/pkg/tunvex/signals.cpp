#include "tunvex/pkg/tunvex/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace orvel::tunvex {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process by `sig` as if it had never been blocked.
[[noreturn]] void DieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of both signals ends the process
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  sig_fd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sig_fd_.valid() || !wake_fd_.valid()) std::abort();  // only when the process is out of descriptors
  thread_ = std::thread([this] { Loop(); });
}

StopSignals::~StopSignals() {
  const uint64_t one = 1;
  (void)::write(wake_fd_.get(), &one, sizeof one);
  thread_.join();
}

void StopSignals::Keep() {
  std::lock_guard lock(mu_);
  keep_ = true;
}

int StopSignals::Wait() {
  std::unique_lock lock(mu_);
  keep_ = true;
  cv_.wait(lock, [&] { return received_ != 0; });
  return std::exchange(received_, 0);
}

void StopSignals::Loop() {
  while (true) {
    pollfd p[2] = {{.fd = sig_fd_.get(), .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(sig_fd_.get(), &info, sizeof info) != sizeof info) continue;
    std::lock_guard lock(mu_);
    if (!keep_) DieBy(static_cast<int>(info.ssi_signo));
    received_ = static_cast<int>(info.ssi_signo);
    cv_.notify_all();
  }
}

}  // namespace orvel::tunvex
