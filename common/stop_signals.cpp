/*
 * Turns stop signals into a number that one thread waits for. Loop, on its own thread, polls the
 * signal descriptor and a wake descriptor; under mu_ it either ends the process or passes the
 * number to Deliver, which Raise calls too. Deliver stores it in received_, makes kept_fd_
 * readable and wakes Wait. The destructor writes to wake_fd_ to end Loop, then joins the thread.
 */
#include "common/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace orvel {
namespace {

sigset_t SetOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

// Ends the process by `sig` as if it had never been blocked.
[[noreturn]] void DieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one = SetOf({sig});
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of a stop signal ends the process
}

void Bump(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

int BlockStopSignals(std::initializer_list<int> signals) {
  const sigset_t set = SetOf(signals);
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals(std::initializer_list<int> signals) {
  const sigset_t set = SetOf(signals);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::StopSignals(Start start, std::initializer_list<int> signals) : keep_(start == Start::kKept) {
  const sigset_t set = SetOf(signals);
  sig_fd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  kept_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sig_fd_.valid() || !wake_fd_.valid() || !kept_fd_.valid()) std::abort();
  thread_ = std::thread([this] { Loop(); });
}

StopSignals::~StopSignals() {
  Bump(wake_fd_.get());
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
  // Taking the number resets received_ to 0, so the next Wait blocks until another signal;
  // kept_fd_ is not read and stays readable.
  return std::exchange(received_, 0);
}

void StopSignals::Raise(int sig) {
  std::lock_guard lock(mu_);
  Deliver(sig);
}

void StopSignals::Deliver(int sig) {
  // One slot, not a queue: a second signal before Wait replaces the first.
  received_ = sig;
  Bump(kept_fd_.get());
  cv_.notify_all();
}

void StopSignals::Loop() {
  while (true) {
    pollfd p[2] = {{.fd = sig_fd_.get(), .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the signal descriptor, so destruction wins when both are readable.
    if (p[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(sig_fd_.get(), &info, sizeof info) != sizeof info) continue;
    std::lock_guard lock(mu_);
    // Decided under mu_, so once Keep has returned, a signal can no longer end the process here.
    if (!keep_) DieBy(static_cast<int>(info.ssi_signo));
    Deliver(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace orvel
