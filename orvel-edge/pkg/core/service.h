// The contract between the daemon's framework and its components.
//
// A component is a `Service`, made by its constructor (`ServiceNewFunc`) from the
// `Bootstrap` and then started; it registers its routes on the shared router in
// `Start` and stops and joins its own threads in `Stop`. Through the `Bootstrap` a
// component reaches the root cancellation context, the shared router and, by slot
// name, the components of earlier slots.
//
//   class Service : public core::Service {
//    public:
//     explicit Service(core::Bootstrap& b) : root_(b) {}
//     Status Start() override {
//       root_.Router().GET("/api/v1/device/info/deviceinfo", [this](auto& c) { ... });
//       return {};
//     }
//     Status Stop() override { return {}; }
//    private:
//     core::Bootstrap& root_;
//   };
//   core::ServiceNewFunc New = [](core::Bootstrap& b) { return std::make_unique<Service>(b); };
//
// Thread safety: the framework calls a component's constructor, `Start` and `Stop` from
// one thread at a time (never concurrently for one component). The operations of
// `Bootstrap` are safe from any thread; the router serves while it grows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace orvel::edge::web {
class Router;
}

namespace orvel::edge::core {

class Service {
 public:
  virtual ~Service() = default;

  // Nothing in the daemon calls ResetDefault or Version; a component may keep these.
  [[nodiscard]] virtual Status ResetDefault() { return {}; }
  // Starts the component's own threads and registers its routes, then returns.
  [[nodiscard]] virtual Status Start() = 0;
  // Stops and joins what Start began. Called once at shutdown, also after a failed Start.
  [[nodiscard]] virtual Status Stop() = 0;
  virtual std::string Version() const { return ""; }
};

// An operation run by the framework at a fixed point of the boot or the stop.
using Hook = std::function<Status()>;

class Bootstrap {
 public:
  virtual ~Bootstrap() = default;

  // The root cancellation context; it ends when the stop begins.
  virtual const orvel::Context& Context() const = 0;
  // The component in the first slot named `name` (phases in order, slots in order);
  // nullptr when no slot has that name or its component is not constructed yet. The
  // component lives as long as the Bootstrap.
  virtual Service* GetSvc(std::string_view name) const = 0;
  // Hooks run after every phase has started (one hook per name; a later one replaces).
  virtual void RegisterPostStartFunc(std::string name, Hook hook) = 0;
  virtual void RegisterReadyFunc(std::string name, Hook hook) = 0;
  // The one router shared by every socket of the process.
  virtual web::Router& Router() = 0;
};

// A component's constructor. Constructors do not fail; they only build the component.
using ServiceNewFunc = std::function<std::unique_ptr<Service>(Bootstrap&)>;

}  // namespace orvel::edge::core
