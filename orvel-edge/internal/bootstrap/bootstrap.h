// The bootstrap: starts and stops the components of one daemon process.
//
// A program builds one BootstrapImpl, names it, gives it a logo and optionally a ready
// file, and boots an ordered list of phases, each an ordered list of named slots. Boot
// constructs and starts every component in table order on a boot thread of its own,
// waits in the calling thread for SIGINT or SIGTERM, then stops every component in
// reverse order and returns.
//
//   int main() {
//     orvel::BlockStopSignals();              // before any thread starts
//     bootstrap::BootstrapImpl b;
//     b.SetLogo("TQX", logo);
//     std::vector<bootstrap::Phase> phases = {
//         {.services = {{.name = "internalServer", .new_func = server::New}}, .name = "base"}};
//     (void)b.Boot(std::move(phases));        // returns after the stop
//   }
//
// Boot must be called from a thread in which SIGINT and SIGTERM are blocked in every
// thread of the process (BlockStopSignals before any thread starts), so that the
// signals reach only Boot's StopSignals. A "panic" (an exception escaping a constructor, a
// Start or a hook) ends the boot thread with a panic dump and stops the daemon as the
// signal would.
//
// Thread safety: the Bootstrap operations (Context, GetSvc, Register*Func, Router) are
// safe from any thread. SetLogo, SetReadFdPath, Boot and Stop belong to the thread
// that owns the object; Boot is called once.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/stop_signals.h"
#include "orvel-edge/pkg/core/service.h"

namespace orvel::edge::bootstrap {

// One component slot of a phase.
struct Metadata {
  std::string name{};           // the key of GetSvc and the name in the log lines
  core::ServiceNewFunc new_func{};
  bool concurrent = false;      // declared only: every slot starts in turn
  std::shared_ptr<core::Service> service{};  // empty until constructed
  bool disable = false;         // the slot is skipped
};

// An outside program that a phase supervises instead of components. No phase of this
// system has one; the bootstrap only calls these at the points of the boot and stop.
class Process {
 public:
  virtual ~Process() = default;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

struct Phase {
  std::vector<Metadata> services{};
  std::string name{};
  bool disable = false;
  std::shared_ptr<Process> fork_process{};  // supervises this process instead of slots
  bool no_wait = false;                     // with fork_process: Run on a thread of its own
};

class BootstrapImpl final : public core::Bootstrap {
 public:
  // A fresh root context, a new router without any middleware, empty hook sets.
  BootstrapImpl();
  ~BootstrapImpl() override;
  BootstrapImpl(const BootstrapImpl&) = delete;
  BootstrapImpl& operator=(const BootstrapImpl&) = delete;

  const orvel::Context& Context() const override { return ctx_; }
  core::Service* GetSvc(std::string_view name) const override;
  void RegisterPostStartFunc(std::string name, core::Hook hook) override;
  void RegisterReadyFunc(std::string name, core::Hook hook) override;
  void RegisterPreStopFunc(std::string name, core::Hook hook);
  web::Router& Router() override { return *router_engine_; }

  // Sets the name and the logo printed when the boot begins.
  void SetLogo(std::string name, std::string logo);
  // An empty file created there, mode 0644, once every phase has started.
  void SetReadFdPath(std::string path);

  // Runs the whole life of the components: boots `phases`, waits for SIGINT or
  // SIGTERM, stops. Returns only after the stop; never fails.
  [[nodiscard]] Status Boot(std::vector<Phase> phases);

  // The stop sequence; a second call only writes the panic dump of `panic`.
  [[nodiscard]] Status Stop(std::optional<std::string> panic);

 private:
  enum class State { kIdle, kBooting, kReady, kStopping };

  // Counts the boot thread and no-wait process threads; Stop waits for zero.
  class WaitGroup {
   public:
    void Add(int n);
    void Done();
    void Wait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
  };

  void BootThread();
  void RunHooks(const std::map<std::string, core::Hook>& hooks, std::string_view start_fmt,
                std::string_view fail_fmt, std::string_view done_fmt);
  void WriteReadyFile();
  void PanicDump(const std::string& value) const;
  State state() const;
  void set_state(State s);

  std::string name_;
  std::string logo_;
  std::string readfd_;
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  std::unique_ptr<web::Router> router_engine_;
  std::vector<Phase> phases_;  // slot services guarded by mu_ while the boot runs
  WaitGroup wg_;
  std::map<std::string, core::Hook> post_starts_;  // the hook sets, guarded by mu_
  std::map<std::string, core::Hook> pre_stops_;
  std::map<std::string, core::Hook> readys_;
  State rstate_ = State::kIdle;  // guarded by mu_
  mutable std::mutex mu_;
  StopSignals* stop_signals_ = nullptr;  // Boot's, set before the boot thread starts
  std::vector<std::jthread> threads_;  // the boot thread and no-wait process threads
};

// The text of the exception in flight (a "panic value"): what() of a std::exception,
// the text of a thrown string, else a fixed description. Call only inside a catch.
std::string CurrentPanicValue();

}  // namespace orvel::edge::bootstrap
