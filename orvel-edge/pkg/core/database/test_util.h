// Helpers of the component tests of this folder and of the task resources: a minimal
// Bootstrap over a real router, and the web stack's server and stream reader
// (lib/web/testutil.h) under the names these tests use. Test-only; each object belongs
// to one test.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/testing/testing.h"
#include "orvel-edge/internal/server/recovery.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/service.h"


namespace orvel::edge::testutil {


using orvel::testutil::ScratchDir;
using orvel::testutil::WaitFor;

// A Bootstrap with a real router (recovery stage installed), a root context that the
// test cancels, and the components the test hands it by name.
class TestBootstrap final : public core::Bootstrap {
 public:
  TestBootstrap() : router_(std::make_shared<web::Router>()) {
    std::tie(ctx_, cancel_) = orvel::Context::WithCancel(orvel::Context());
    router_->Use(server::Recovery);
  }
  const orvel::Context& Context() const override { return ctx_; }
  core::Service* GetSvc(std::string_view name) const override {
    auto it = svcs_.find(std::string(name));
    return it == svcs_.end() ? nullptr : it->second;
  }
  void RegisterPostStartFunc(std::string, core::Hook) override {}
  void RegisterReadyFunc(std::string, core::Hook) override {}
  web::Router& Router() override { return *router_; }

  void Add(std::string name, core::Service* svc) { svcs_[std::move(name)] = svc; }
  void Cancel() { cancel_(); }
  std::shared_ptr<web::Router> router() { return router_; }

 private:
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  std::shared_ptr<web::Router> router_;
  std::map<std::string, core::Service*> svcs_;
};

// The web stack's own helpers: a server on a socket, a raw exchange, a stream reader.
using RunningServer = web::testutil::TestServer;
using web::testutil::RawExchange;
using web::testutil::StreamReader;

}  // namespace orvel::edge::testutil
